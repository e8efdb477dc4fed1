#!/usr/bin/env python3
"""A stand-in for a mesh network's coordination server, for tests (Python standard library).

  POST /coord/register          stores the caller's record (keyed by network and bearer token)
  GET  /coord/peers?network=&self=
                                the network's members, without the caller (its token or "self")
  GET  /coord/routes?network=&version=
                                the network's managed routes when their version differs, else
                                held open up to --routes-hold seconds (204 at the end)
  UDP  same port number         "ping" is answered with the sender's "ip:port"

  POST /join                    redeems an invite: answers --join-answer (JSON) for the token
                                given by --join-token, 403 for any other

Control (no token needed):
  POST /control/routes {"network": N, "routes": [...]}     publishes a new version
  POST /control/members {"network": N, "members": [...]}   adds fixed records to the list
                        (with "replace": true, they replace the earlier fixed records)
  GET  /control/log                                        one JSON line per request so far
  GET  /control/members                                    the stored registrations

Prints "listening http HOST:PORT" once both sockets are bound; --port-file writes the port too.
With --tls-cert and --tls-key the same handler also answers over HTTPS on a second port
(--port-file gets it in PORT-FILE.tls), as the service answers invites only over HTTPS.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse


class State:
    def __init__(self, hold):
        self.lock = threading.Condition()
        self.hold = hold
        self.members = {}  # (network, token) -> record
        self.fixed = {}  # network -> [record]
        self.routes = {}  # network -> (version, routes)
        self.log = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def token(self):
        auth = self.headers.get("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def record(self, body=b""):
        st = self.server.state
        with st.lock:
            st.log.append({"method": self.command, "path": self.path,
                           "auth": self.headers.get("Authorization", ""),
                           "contentType": self.headers.get("Content-Type", ""),
                           "body": body.decode("utf-8", "replace")})

    def do_POST(self):
        st = self.server.state
        url = urlparse(self.path)
        body = self.body()
        self.record(body)
        if url.path.startswith("/control/"):
            try:
                req = json.loads(body)
            except ValueError:
                return self.reply(400, {"error": "bad json"})
            with st.lock:
                if url.path == "/control/routes":
                    ver = st.routes.get(req["network"], (0, []))[0] + 1
                    st.routes[req["network"]] = (ver, req.get("routes", []))
                    st.lock.notify_all()
                    return self.reply(200, {"version": ver})
                if url.path == "/control/members":
                    if req.get("replace"):
                        st.fixed[req["network"]] = []
                    st.fixed.setdefault(req["network"], []).extend(req["members"])
                    return self.reply(200, {})
            return self.reply(404, {"error": "not found"})
        if url.path == "/join":
            try:
                req = json.loads(body)
            except ValueError:
                return self.reply(400, {"error": "bad json"})
            if not st.join_answer or req.get("token") != st.join_token:
                return self.reply(403, {"error": "invite is invalid"})
            return self.reply(200, json.loads(st.join_answer))
        if url.path != "/coord/register":
            return self.reply(404, {"error": "not found"})
        tok = self.token()
        if tok is None:
            return self.reply(401, {"error": "no token"})
        try:
            reg = json.loads(body)
        except ValueError:
            return self.reply(400, {"error": "bad json"})
        # A device signed in with its key has no session token: its public key names it.
        tok = tok or "key-" + str(reg.get("peerPubKey"))
        rec = {"id": "dev-" + tok, "networkId": reg.get("networkId", ""),
               "candidates": reg.get("candidates") or [], "assignedIp": reg.get("assignedIp", ""),
               "peerPubKey": reg.get("peerPubKey", ""), "exitNode": bool(reg.get("exitNode")),
               "publicAddr": "%s:%d" % self.client_address[:2]}
        with st.lock:
            st.members[(rec["networkId"], tok)] = rec
        self.reply(200, {})

    def do_GET(self):
        st = self.server.state
        url = urlparse(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        self.record()
        if url.path == "/control/log":
            with st.lock:
                return self.reply(200, list(st.log))
        if url.path == "/control/members":
            with st.lock:
                return self.reply(200, list(st.members.values()))
        tok = self.token()
        if url.path.startswith("/coord/") and tok is None:
            return self.reply(401, {"error": "no token"})
        net = q.get("network", "")
        if url.path == "/coord/peers":
            with st.lock:
                out = [r for (n, t), r in st.members.items()
                       if n == net and t != tok and r["assignedIp"] != q.get("self")]
                out += st.fixed.get(net, [])
            return self.reply(200, out)
        if url.path == "/coord/routes":
            try:
                have = int(q.get("version", "0"))
            except ValueError:
                return self.reply(400, {"error": "bad version"})
            with st.lock:
                st.lock.wait_for(lambda: st.routes.get(net, (0, []))[0] != have, st.hold)
                ver, routes = st.routes.get(net, (0, []))
            if ver == have:
                return self.reply(204)
            return self.reply(200, {"version": ver, "routes": routes})
        self.reply(404, {"error": "not found"})


def echo(sock):
    while True:
        try:
            data, addr = sock.recvfrom(64)
        except OSError:
            return
        if data == b"ping":
            host = addr[0] if ":" not in addr[0] else "[%s]" % addr[0]
            sock.sendto(("%s:%d" % (host, addr[1])).encode(), addr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--routes-hold", type=float, default=25.0)
    ap.add_argument("--port-file")
    ap.add_argument("--join-token", default="")
    ap.add_argument("--join-answer", default="",
                    help="JSON answer of POST /join; may name {coord} for this server's URL")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    a = ap.parse_args()
    host, port = a.listen.rsplit(":", 1)
    # The echo shares the HTTP port's number: try again when the UDP twin is taken.
    for _ in range(50):
        srv = ThreadingHTTPServer((host, int(port)), Handler)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind((host, srv.server_address[1]))
            break
        except OSError:
            srv.server_close()
            udp.close()
            if int(port):
                raise
    srv.daemon_threads = True
    srv.state = State(a.routes_hold)
    srv.state.join_token = a.join_token
    srv.state.join_answer = a.join_answer.replace(
        "{coord}", "http://%s:%d" % (host, srv.server_address[1]))
    threading.Thread(target=echo, args=(udp,), daemon=True).start()

    def publish(path, port):
        if path:
            with open(path + ".tmp", "w") as f:
                f.write(str(port))
            os.rename(path + ".tmp", path)

    if a.tls_cert:
        tls = ThreadingHTTPServer((host, 0), Handler)
        tls.daemon_threads = True
        tls.state = srv.state
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key)
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        threading.Thread(target=tls.serve_forever, daemon=True).start()
        publish(a.port_file and a.port_file + ".tls", tls.server_address[1])
        print("listening https %s:%d" % (host, tls.server_address[1]), flush=True)
    publish(a.port_file, srv.server_address[1])
    print("listening http %s:%d" % (host, srv.server_address[1]), flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
