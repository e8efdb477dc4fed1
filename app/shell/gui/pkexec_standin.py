#!/usr/bin/env python3
"""The desktop's administrator prompt (pkexec) for tests that run the program as an ordinary
account: the account's `pkexec PROGRAM ARGS...` asks a server that root runs, which shows the
"prompt" as a file and runs the program as root only once the test has answered it.

  pkexec_standin.py serve SOCKET PROMPTS UID [NAME=VALUE...]   (root)
      Prompt N is PROMPTS/prompt.N (the command line, one argument a line); the answer the test
      writes to PROMPTS/answer.N, a whole line, is "yes" (run it) or anything else (dismissed:
      status 126, as pkexec). Only the account UID may ask (SO_PEERCRED). The program gets
      pkexec's environment (PATH, HOME, USER, LOGNAME, SHELL, PKEXEC_UID) and the NAME=VALUE
      pairs, which stand for the machine's own settings; its standard streams are the asker's.
  pkexec_standin.py ask SOCKET PROGRAM ARGS...                 (the account's pkexec)
"""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

ANSWER_WAIT_S = 600


def read_answer(path, deadline):
    """The answer once its line is whole: a test's `echo yes >answer.N` creates the file before
    it writes the word, and an empty read then would dismiss a prompt the test approved."""
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                return text.strip()
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return ""


def serve(path, prompts, uid, extra):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "USER": "root",
           "LOGNAME": "root", "SHELL": "/bin/sh", "PKEXEC_UID": str(uid)}
    for pair in extra:
        name, _, value = pair.partition("=")
        env[name] = value
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    os.chmod(path, 0o666)  # who may ask is checked per connection
    srv.listen(8)
    count = 0
    lock = threading.Lock()
    print("ready", flush=True)

    def handle(conn):
        nonlocal count
        fds = []
        try:
            creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            _, peer_uid, _ = struct.unpack("3i", creds)
            msg, fds, _, _ = socket.recv_fds(conn, 1 << 16, 3)
            request = json.loads(msg.decode())
            argv = request["argv"]
            if peer_uid != uid or len(fds) != 3 or not argv or not argv[0].startswith("/"):
                conn.sendall(b"127")
                return
            with lock:
                count += 1
                n = count
            tmp = os.path.join(prompts, ".prompt.%d" % n)
            with open(tmp, "w") as f:
                f.write("\n".join(argv) + "\n")
            os.rename(tmp, os.path.join(prompts, "prompt.%d" % n))
            answer_path = os.path.join(prompts, "answer.%d" % n)
            answer = read_answer(answer_path, time.monotonic() + ANSWER_WAIT_S)
            if answer != "yes":
                os.write(fds[2], b"Error executing command as another user: Request dismissed\n")
                conn.sendall(b"126")
                return
            proc = subprocess.run(argv, stdin=fds[0], stdout=fds[1], stderr=fds[2], env=env,
                                  cwd="/")
            status = proc.returncode if proc.returncode >= 0 else 128 - proc.returncode
            conn.sendall(str(status).encode())
        except Exception as e:  # a broken request ends only its own connection
            print("pkexec stand-in: %s" % e, file=sys.stderr, flush=True)
        finally:
            for fd in fds:
                os.close(fd)
            conn.close()

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def ask(path, argv):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect(path)
    except OSError as e:
        print("Error executing command as another user: No authentication agent found. (%s)" % e,
              file=sys.stderr)
        return 127
    socket.send_fds(conn, [json.dumps({"argv": argv}).encode()], [0, 1, 2])
    answer = b""
    while True:
        chunk = conn.recv(64)
        if not chunk:
            break
        answer += chunk
    return int(answer) if answer.isdigit() else 127


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "ask":
        sys.exit(ask(sys.argv[2], sys.argv[3:]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(64)


if __name__ == "__main__":
    main()
