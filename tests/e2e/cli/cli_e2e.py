#!/usr/bin/env python3
"""nv-client as a person at a terminal meets it, with real programs on loopback.

- Its output pipe's reader goes away: the client lives on (no SIGPIPE), keeps serving, and its
  -log-file keeps receiving lines.
- Entry points: a bare port for -socks names the missing host; a listener bound beyond loopback
  says once that it is open to the network without authentication.
- -gen-cert: a missing folder and an existing key are refused plainly (the key is untouched);
  the summary's server flags, given to nv-testserver, accept the certificate.
- TUN mode: the default device name and a missing nv-macemu end the start with errors that say
  what to do (both before any device or host change).
- -login in a pseudo-terminal against nv-fakeservice: a plain listener on a non-loopback address
  never receives the password; a certificate error reads as the TLS library wrote it; with the
  test CA trusted it signs in over HTTPS, and the printed "To connect:" command, run by a shell
  as printed, connects through nv-testserver.
- -join without -config as a user names -config when the default file's folder is root's.
- A running client holds the key and token: it is not dumpable (no core, no attaching by the
  same account), which shows as its /proc/PID/environ belonging to root while it runs as a user.
- scripts/demo-login as the README gives it: its -login line, run as printed with the password
  piped in, signs in to the stand-in, and the printed REALITY command connects.
"""
import json
import os
import pty
import re
import select
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "socks"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "nv-fakeservice"))
from socks_e2e import (STARTUP_TIMEOUT, check, clean_env, curl, free_port,  # noqa: E402
                       run_main)
from fakeservice_client import FakeService  # noqa: E402


def run_once(env, *args, extra_env=None):
    """Runs nv-client to its end; returns (exit status, standard output, standard error)."""
    e = clean_env()
    e.update(extra_env or {})
    p = subprocess.run([env.args.client, *args], capture_output=True, timeout=STARTUP_TIMEOUT,
                       env=e, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def check_sigpipe(env, tmp, server, web):
    """Standard error is a pipe whose reader exits after the first lines."""
    log = os.path.join(tmp, "client.log")
    socks = f"127.0.0.1:{free_port()}"
    r, w = os.pipe()
    p = subprocess.Popen([env.args.client, "-mode", "socks", "-server", server, "-key", env.key,
                          "-token", env.token, "-socks", socks, "-stats-addr", "", "-log-file",
                          log], stdin=subprocess.DEVNULL, stdout=w, stderr=w, env=clean_env())
    os.close(w)
    got = b""
    end = time.monotonic() + STARTUP_TIMEOUT
    while b"SOCKS5 [" not in got and time.monotonic() < end:
        ready, _, _ = select.select([r], [], [], 1)
        if ready:
            chunk = os.read(r, 4096)
            if not chunk:
                break
            got += chunk
    os.close(r)  # the reader is gone: every later write to the pipe fails
    check(b"SOCKS5 [" in got, "client started with its output on a pipe")
    out = os.path.join(tmp, "page.out")
    for i in range(2):
        res = curl(socks, f"http://127.0.0.1:{web}/page.txt", out)
        check(res.returncode == 0, f"request {i + 1} after the reader left: "
                                   f"{res.stderr.decode().strip()}")
    check(p.poll() is None, f"client still running (exit {p.poll()})")
    with open(log, encoding="utf-8") as f:
        lines = f.read().splitlines()
    opened = [l for l in lines if "tunnel open → 127.0.0.1:" in l]
    check(len(opened) >= 2, f"the log file kept receiving lines: {lines[-3:]}")
    p.terminate()
    p.wait(10)


def check_entry_points(env, server):
    base = ["-mode", "socks", "-server", server, "-key", env.key, "-token", env.token,
            "-stats-addr", ""]
    code, _, err = run_once(env, *base, "-socks", "38141")
    check(code == 1 and err.rstrip().endswith(
        'socks: "38141" names a port but no host: write 127.0.0.1:38141 to listen on this '
        'machine only'), f"-socks with a bare port: {code} {err.strip()!r}")

    # Every interface: said once per listener, and the client still serves. Port 0: nothing
    # connects here, and a port picked beforehand can be taken by a parallel test before the
    # client binds it.
    cl = env.start([env.args.client, *base, "-socks", "0.0.0.0:0", "-http-proxy", ":0"],
                   "nv-client")
    socks_line = cl.wait_line(r"^socks: .* is reachable from the network without authentication")
    proxy_line = cl.wait_line(r"^http-proxy: .* is reachable from the network")
    check(socks_line is not None and "bind 127.0.0.1 to keep it to this machine" in socks_line,
          f"-socks 0.0.0.0:P warns: {socks_line!r}")
    check(proxy_line is not None, f"-http-proxy :P warns: {proxy_line!r}")
    cl.stop()
    cl = env.start([env.args.client, *base, "-socks", "127.0.0.1:0"], "nv-client")
    check(cl.wait_line(r"SOCKS5 \[") is not None and
          not any("without authentication" in l for l in cl.lines),
          "a loopback listener gives no warning")
    cl.stop()


def check_gen_cert(env, tmp):
    keys = os.path.join(tmp, "keys")
    code, _, err = run_once(env, "-gen-cert", os.path.join(keys, "client"))
    check(code == 1 and f"gen-cert: folder {keys} does not exist: create it first" in err,
          f"missing folder: {err.strip()!r}")
    os.mkdir(keys)
    prefix = os.path.join(keys, "client")
    code, out, err = run_once(env, "-gen-cert", prefix)
    check(code == 0, f"gen-cert: {code} {err.strip()!r}")
    with open(prefix + ".key", "rb") as f:
        key_before = f.read()
    code, out2, err = run_once(env, "-gen-cert", prefix)
    with open(prefix + ".key", "rb") as f:
        same = f.read() == key_before
    check(code == 1 and f"gen-cert: {prefix}.key already exists: not replacing it" in err and
          same, f"an existing key is refused and kept: {code} {err.strip()!r}")

    # The summary's lines, used as they are printed.
    server_line = next((l for l in out.splitlines() if l.startswith("Add to server: ")), "")
    client_line = next((l for l in out.splitlines() if l.startswith("Add to client: ")), "")
    server_flags = shlex.split(server_line[len("Add to server: "):])
    client_flags = shlex.split(client_line[len("Add to client: "):])
    check(server_flags[:1] == ["-client-ca"], f"server line names -client-ca: {server_line!r}")
    pki = os.path.join(tmp, "pki")
    os.mkdir(pki)
    srv = env.start([env.args.server, "-key", env.key, "-token", env.token, "-listen",
                     "127.0.0.1:0", "-tls-listen", "127.0.0.1:0", "-tls-gen-dir", pki,
                     *server_flags], "nv-testserver", capture_stdout=True)
    addrs = {}
    for _ in range(2):
        kind, addr = srv.out.get(timeout=STARTUP_TIMEOUT).split()[1:3]
        addrs[kind] = addr
    web = env.web
    out_file = os.path.join(tmp, "mtls.out")
    for flags, want in ((client_flags, 0), ([], None)):
        # The printed client flags carry -tls themselves: the client refuses them without it.
        cl, socks, line = env.client(addrs["tls"], "-tls-skip-verify", *(flags or ["-tls"]))
        res = curl(socks, f"http://127.0.0.1:{web}/page.txt", out_file)
        if want == 0:
            check(res.returncode == 0, f"the generated certificate is accepted by the server "
                                       f"flags printed: {res.stderr.decode().strip()}")
        else:
            check(res.returncode != 0, "without the certificate the server refuses")
        cl.stop()
    srv.stop()


def check_help_and_man_page(env, tmp):
    """-h and the man page written from it name every transport the client takes, and no
    device default that the client would refuse."""
    code, out, err = run_once(env, "-h")
    text = out + err
    man = os.path.join(tmp, "nv-client.1.gz")
    subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "..", "cmake", "manpage.py"),
                    env.args.client, man, "0"], check=True, timeout=STARTUP_TIMEOUT)
    page = subprocess.run(["zcat", man], capture_output=True).stdout.decode()
    for name, shown in (("-h", text), ("man page", page.replace("\\-", "-"))):
        check("tcp | ws | http2 | quic | quic+tcp | reality" in shown and "tun0" not in shown,
              f"{name} lists the transports and no tun0 default")


def check_tun_errors(env, server):
    # nv-macemu missing: no host change can run, so these starts cannot touch the machine.
    nomacemu = {"NV_MACEMU": "/nonexistent/nv-macemu"}
    base = ["-mode", "tun", "-server", server, "-key", env.key, "-token", env.token,
            "-stats-addr", ""]
    code, _, err = run_once(env, *base, "-tun-dev", "tun0", extra_env=nomacemu)
    check(code == 1 and re.search(r'tun-dev "tun0": the device must be named utun and a '
                                  r'number, e\.g\. -tun-dev utun\d+\n$', err) and
          "are you root" not in err, f"-tun-dev tun0: {code} {err.strip()!r}")
    # The built-in default is a device the client accepts: the start goes on to the host.
    code, _, err = run_once(env, *base, extra_env=nomacemu)
    check(code == 1 and "tun-dev" not in err and "NV_MACEMU=/nonexistent/nv-macemu" in err,
          f"default -tun-dev: {code} {err.strip()!r}")
    code, _, err = run_once(env, *base, "-tun-dev", "utun97", extra_env=nomacemu)
    check(code == 1 and err.rstrip().endswith(
        "tun: NV_MACEMU=/nonexistent/nv-macemu is not an executable file: the network changes "
        "of TUN mode run through nv-macemu; set NV_MACEMU to its path") and
          "waiting" not in err, f"missing nv-macemu: {code} {err.strip()!r}")


class Terminal:
    """nv-client -login in a pseudo-terminal (it reads the password with echo off)."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(argv[0], argv, env)
        self.text = ""

    def expect(self, what, timeout=STARTUP_TIMEOUT):
        end = time.monotonic() + timeout
        while what not in self.text and time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                self.text += chunk.decode("utf-8", "replace").replace("\r\n", "\n")
        return what in self.text

    def send(self, line):
        os.write(self.fd, (line + "\n").encode())

    def finish(self):
        self.expect("\x00never", timeout=STARTUP_TIMEOUT)  # read to the end
        # A client still waiting (for a prompt this side never answered) is ended, so that the
        # check fails with what it printed instead of the whole test hanging.
        end = time.monotonic() + STARTUP_TIMEOUT
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > end:
                os.kill(self.pid, signal.SIGKILL)
                _, status = os.waitpid(self.pid, 0)
                self.text += "\n[still running: ended by the test]"
                break
            time.sleep(0.05)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


def login(env, home, server, *extra, extra_env=None, password="correct horse"):
    e = clean_env()
    e["HOME"] = home
    e.update(extra_env or {})
    t = Terminal([env.args.client, "-login", "-server", server, *extra], e)
    if t.expect("Email: "):
        t.send("user@example.com")
    if t.expect("Password: "):
        t.send(password)
    return t.finish(), t.text


def own_address():
    """A non-loopback address of this machine, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent
            addr = s.getsockname()[0]
        except OSError:
            return None
    return None if addr.startswith("127.") else addr


def check_login(env, tmp, server_addr, web):
    home = os.path.join(tmp, "home")
    os.mkdir(home)

    # A plain listener on this machine's network address never gets the password.
    addr = own_address()
    if addr:
        got = []
        ln = socket.socket()
        ln.bind((addr, 0))
        ln.listen(1)
        ln.settimeout(STARTUP_TIMEOUT)

        def take():
            try:
                c, _ = ln.accept()
                c.settimeout(5)
                try:
                    got.append(c.recv(65536))
                except OSError:
                    pass
                c.close()
            except OSError:
                pass
        th = threading.Thread(target=take)
        th.start()
        code, text = login(env, home, f"{addr}:{ln.getsockname()[1]}", password="s3cret-pw")
        th.join()
        ln.close()
        check(code == 1 and not any(b"s3cret-pw" in g for g in got) and
              all(not g.startswith(b"POST") for g in got),
              f"no password in clear to {addr}: exit {code}, received {got!r}")
    else:
        print("skip the non-loopback listener: this machine has no such address")

    with open(os.path.join(HERE, "..", "..", "..", "testing", "nv-fakeservice",
                           "seed-default.json")) as f:
        seed = json.load(f)
    seed["config"].update({"servers": [server_addr], "key": env.key, "transport": "tcp",
                           "ws_path": "/", "tls": False})
    seed_path = os.path.join(tmp, "seed.json")
    with open(seed_path, "w") as f:
        json.dump(seed, f)
    svc = FakeService("--seed", seed_path)
    try:
        api = svc.api[len("https://"):]
        code, text = login(env, home, api, "-tls")
        check(code == 1 and "SSL certificate problem" in text and "sSL" not in text,
              f"untrusted certificate, the library's words: {text.strip()[-200:]!r}")

        code, text = login(env, home, api, "-tls", extra_env={"SSL_CERT_FILE": svc.ca})
        check(code == 0 and "✓ Signed in." in text, f"signed in over HTTPS: {text.strip()!r}")
        block = text.split("To connect:\n", 1)[-1]
        lines = [l for l in block.splitlines() if l.strip()]
        command = "\n".join(lines[:2])
        check("-token-in" in command and "-token " not in command and
              env.key not in command and server_addr in command and
              "-transport ws" not in command, f"the printed command: {command!r}")
        # Run as printed by a shell, on a port of this test's own.
        socks = f"127.0.0.1:{free_port()}"
        e = clean_env()
        e["HOME"] = home
        cl_cmd = command.replace("nv-client", shlex.quote(env.args.client), 1)
        proc = subprocess.Popen(["sh", "-c", cl_cmd + f" -socks {socks} -stats-addr ''"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=e, start_new_session=True)
        try:
            line = b""
            end = time.monotonic() + STARTUP_TIMEOUT
            while b"SOCKS5 [" not in line and time.monotonic() < end:
                line = proc.stderr.readline()
                if not line:
                    break
            res = curl(socks, f"http://127.0.0.1:{web}/page.txt", os.path.join(tmp, "p.out"))
            check(res.returncode == 0, f"the printed command connects: "
                                       f"{res.stderr.decode().strip()}")
            ps = subprocess.run(["ps", "-eo", "args"], capture_output=True).stdout.decode()
            ours = [l for l in ps.splitlines() if "-token-in" in l]
            check(ours and not any(env.key in l for l in ours),
                  f"the key is on no command line of the printed command: {ours}")
        finally:
            os.killpg(proc.pid, signal.SIGTERM)  # the shell and the client it started
            proc.wait(10)
    finally:
        svc.stop()


def run_printed_connect(env, tmp, text, what):
    """Runs the "To connect:" command of a -login output by a shell, as printed, on a SOCKS
    port of this test's own, and fetches the test page through it."""
    block = text.split("To connect:\n", 1)[-1]
    command = "\n".join([l for l in block.splitlines() if l.strip()][:2])
    socks = f"127.0.0.1:{free_port()}"
    cl_cmd = command.replace("nv-client", shlex.quote(env.args.client), 1)
    proc = subprocess.Popen(["sh", "-c", cl_cmd + f" -socks {socks} -stats-addr ''"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=clean_env(), start_new_session=True)
    try:
        line, seen = b"", b""
        end = time.monotonic() + STARTUP_TIMEOUT
        while b"SOCKS5 [" not in line and time.monotonic() < end:
            line = proc.stderr.readline()
            seen += line
            if not line:
                break
        res = curl(socks, f"http://127.0.0.1:{env.web}/page.txt", os.path.join(tmp, "p2.out"))
        check(res.returncode == 0, f"{what}: {command!r} connects: "
                                   f"{res.stderr.decode().strip()} {seen.decode()[-300:]!r}")
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    return command


class OrdinaryUser:
    """Runs commands as an account made for the test (removed after), or as this one when it is
    not root already."""

    def __enter__(self):
        self.user, self.prefix = None, []
        if os.geteuid() == 0:
            self.user = f"nvcli{os.getpid()}"
            subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                            self.user], check=True)
            self.prefix = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}",
                           "--init-groups"]
        return self

    def __exit__(self, *exc):
        if self.user:
            subprocess.run(["userdel", self.user], check=False)


def check_join_as_user(env):
    """-join without -config as a user: the default file is root's, and the error says so."""
    if os.access("/etc", os.W_OK) and os.geteuid() != 0:
        print("skip -join as a user: this account can write /etc")
        return
    with OrdinaryUser() as u:
        p = subprocess.run([*u.prefix, env.args.client, "-join",
                            "norvanetunnel://join?token=t&server=127.0.0.1:1"],
                           capture_output=True, timeout=STARTUP_TIMEOUT, env=clean_env(),
                           stdin=subprocess.DEVNULL)
    err = p.stderr.decode()
    check(p.returncode == 1 and "as a user, name a file of your own with -config" in err,
          f"-join without -config as a user: {p.returncode} {err.strip()!r}")


def check_not_dumpable(env, server):
    with OrdinaryUser() as u:
        check_not_dumpable_as(env, server, u.prefix)


def check_not_dumpable_as(env, server, prefix):
    e = clean_env()
    e.update({"NV_KEY": env.key, "NV_TOKEN": env.token})
    proc = subprocess.Popen([*prefix, env.args.client, "-server", server, "-socks",
                             f"127.0.0.1:{free_port()}", "-stats-addr", ""],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=e)
    try:
        seen = b""
        end = time.monotonic() + STARTUP_TIMEOUT
        while b"SOCKS5 [" not in seen and time.monotonic() < end:
            line = proc.stderr.readline()
            if not line:
                break
            seen += line
        owner = os.stat(f"/proc/{proc.pid}/environ").st_uid
        check(b"SOCKS5 [" in seen and owner == 0,
              f"a running client is not dumpable (/proc/PID/environ owner {owner}): "
              f"{seen.decode()[-200:]!r}")
    finally:
        proc.terminate()
        proc.wait(10)


def check_demo_login(env, tmp):
    root = os.path.join(HERE, "..", "..", "..")
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(env.args.client))))
    e = clean_env()
    e.update({"SKIP_SETUP": "1", "BUILD_DIR": build, "TMPDIR": tmp})
    demo = subprocess.Popen([os.path.join(root, "scripts", "demo-login")], env=e,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, login_line = "", None
        end = time.monotonic() + 60
        while login_line is None and time.monotonic() < end:
            line = demo.stdout.readline().decode()
            if not line:
                break
            out += line
            if " -login " in line:
                login_line = line.strip()
        check(login_line is not None, f"demo-login prints a -login line: {out!r}")
        if login_line is None:
            return
        # As printed, with the answers piped in (no terminal).
        p = subprocess.run(["sh", "-c", login_line], input=b"user@example.com\ncorrect horse\n",
                           capture_output=True, timeout=STARTUP_TIMEOUT, env=clean_env())
        text = p.stderr.decode()
        check(p.returncode == 0 and "✓ Signed in." in text,
              f"demo-login's -login line signs in: {p.returncode} {text.strip()[-300:]!r}")
        command = run_printed_connect(env, tmp, text, "the demo account's printed command")
        check("-transport reality" in command and "-reality-public-key " in command and
              "-reality-server-name www.example.com" in command,
              f"the demo account's command names REALITY's parameters: {command!r}")
    finally:
        os.killpg(demo.pid, signal.SIGTERM)
        # Its programs finish their own shutdown first (under a sanitizer and a loaded machine,
        # a minute); one that hangs is ended rather than left behind.
        try:
            demo.wait(120)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()


def run(env, tmp):
    with open(os.path.join(tmp, "page.txt"), "w") as f:
        f.write("hello\n")
    web, _ = env.http_server("127.0.0.1")
    env.web = web
    # Any token: the one -login receives is the service's own.
    srv = env.start([env.args.server, "-key", env.key, "-listen", "127.0.0.1:0"],
                    "nv-testserver", capture_stdout=True)
    server = srv.out.get(timeout=STARTUP_TIMEOUT).split()[2]
    check_sigpipe(env, tmp, server, web)
    check_entry_points(env, server)
    check_gen_cert(env, tmp)
    check_help_and_man_page(env, tmp)
    check_tun_errors(env, server)
    check_login(env, tmp, server, web)
    check_not_dumpable(env, server)
    check_join_as_user(env)
    check_demo_login(env, tmp)


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-cli-e2e-", ("curl", "openssl", "sh", "ps")))
