"""The support chat: POST /chat/v1/chat with the recent conversation, answered by the account's
scripted replies (the seed's `chat` list, one per question, in order) or, when they run out,
by a reply that quotes the last question."""
from .web import err, js


def _conversation_ok(b):
    if not isinstance(b, dict) or b.get("service") != "norvane":
        return False
    msgs = b.get("messages")
    if not isinstance(msgs, list):
        return False
    for m in msgs:
        if not isinstance(m, dict) or set(m) != {"role", "content"}:
            return False
        if m["role"] not in ("user", "assistant") or not isinstance(m["content"], str):
            return False
    client = b.get("client")
    return isinstance(client, dict) and set(client) == {"platform", "version", "state"} and all(
        isinstance(v, str) for v in client.values())


class Chat:
    def __init__(self, account):
        self.account = account

    def routes(self):
        return {("POST", "/chat/v1/chat"): self.chat}

    def chat(self, req):
        u, _, bad = self.account.user_of(req)
        if bad:
            return bad
        b = req.json()
        if not _conversation_ok(b):
            return err(400, "body must hold service, messages [{role, content}] and client")
        questions = [m["content"] for m in b["messages"] if m["role"] == "user"]
        if not questions:
            return err(400, "no question to answer")
        with self.account.store.lock:
            scripted = u.chat.pop(0) if u.chat else None
        return js({"reply": scripted if scripted is not None else
                   f"Thanks for asking about “{questions[-1]}”. Support will follow up."})
