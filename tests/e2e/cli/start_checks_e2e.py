#!/usr/bin/env python3
"""What nv-client refuses at start, and what it says when the server is not what it was told.

- Refusals (a table): an unknown -mode, addresses that cannot work (every address option), a
  token file that gives no token, a busy API port. Each ends the start with exit status 1 and
  one printed line naming the option and the entry, before the client serves anything.
- Listeners: the API bound beyond loopback says it is open to the network; -socks with port 0
  names the port it got.
- Mismatches (one table, what the server runs × the client's settings): a wrong key, -tls
  against a plain server, -obfs or -mux on one side only, a plain client at a TLS, REALITY,
  HTTP/2, WebSocket or client-certificate listener, -replay-protect on one side only, a web
  server (plain or HTTPS, with or without -tls or -transport http2) at -server, -transport ws
  or reality at a plain tunnel port, and REALITY with a wrong public key, short id or server
  name each end a SOCKS request with the failure's own text followed by its likely cause; an
  end without a word names the key, -obfs, -mux and -replay-protect side by side.
- As root, token and key files named by path (-token-in, -device-key, -identity-key, -mtls-cert
  and -mtls-key, -peer-key) are read only as regular files of their folder's owner, reached
  without another account's links: a link to a root-only file ends the start and its content is
  never sent (an ordinary account made for the test owns the folder).
"""
import os
import pwd
import re
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "socks"))
from socks_e2e import (DATE_PREFIX, STARTUP_TIMEOUT, check, clean_env, curl,  # noqa: E402
                       free_port, run_main)

OTHER_SESSION = re.compile(r"tun: kill switch of the running session \(pid \d+\) left in place")
HINT_WAIT = 90  # generous: a silent web server is asked after a few seconds, others fail at once


def run_once(env, *args, extra_env=None):
    e = clean_env()
    e.update(extra_env or {})
    p = subprocess.run([env.args.client, *args], capture_output=True, timeout=STARTUP_TIMEOUT,
                       env=e, stdin=subprocess.DEVNULL)
    lines = [DATE_PREFIX.sub("", l, count=1) for l in p.stderr.decode().splitlines()]
    # Another test's TUN session may hold the machine's kill switch while this one runs: every
    # start says it leaves that in place, which is not what these checks are about.
    return p.returncode, [l for l in lines if not OTHER_SESSION.fullmatch(l)]


def check_refusals(env, tmp, server):
    base = ["-mode", "socks", "-server", server, "-key", env.key, "-token", env.token,
            "-socks", f"127.0.0.1:{free_port()}", "-stats-addr", ""]
    empty = os.path.join(tmp, "empty.token")
    open(empty, "w").close()
    blank = os.path.join(tmp, "blank.token")
    with open(blank, "w") as f:
        f.write(" \n\t\n")
    missing = os.path.join(tmp, "missing.token")
    token_link = os.path.join(tmp, "token.link")
    os.symlink(empty, token_link)
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    busy_addr = "127.0.0.1:%d" % busy.getsockname()[1]
    no_token = [a for a in base if a not in ("-token", env.token)]
    cases = [
        (["-mode", "TUN"], r"unknown -mode TUN: use socks or tun"),
        (["-mode", "tunn"], r"unknown -mode tunn: use socks or tun"),
        (["-mode", "vpn"], r"unknown -mode vpn: use socks or tun"),
        (["-server", "127.0.0.1"], r'-server "127\.0\.0\.1": no port: write host:port'),
        (["-server", "127.0.0.1:0"], r'-server "127\.0\.0\.1:0": port 0 is out of range'),
        (["-server", "127.0.0.1:99999"], r'-server "127\.0\.0\.1:99999": port 99999 is out'),
        (["-server", "https://vpn.example:443"],
         r'-server "https://vpn\.example:443": a URL, not host:port'),
        (["-servers", "127.0.0.1:47446,,garbage,::1"],
         r'-servers "127\.0\.0\.1:47446,,garbage,::1": entry 2 is empty'),
        (["-servers", "127.0.0.1:47446,garbage"], r'-servers "garbage": no port'),
        (["-servers", "127.0.0.1:47446,::1"], r'-servers "::1": not host:port: write an IPv6'),
        (["-forward", "127.0.0.1:9000:host:abc"],
         r'-forward "127\.0\.0\.1:9000:host:abc": port "abc" is not a number'),
        (["-udp-forward", "127.0.0.1:5353"],
         r'udp-forward: expected format local:remoteHost:remotePort, got "127\.0\.0\.1:5353"'),
        (["-udp-forward", "127.0.0.1:5353:10.0.0.1:0"],
         r'-udp-forward "127\.0\.0\.1:5353:10\.0\.0\.1:0": port 0 is out of range'),
        # The remote port left out: said as such, not as a local port that is no number.
        (["-forward", "127.0.0.1:9000:db"],
         r'-forward "127\.0\.0\.1:9000:db": three parts are read as '
         r'localPort:remoteHost:remotePort, and "127\.0\.0\.1" is no port: write '
         r'localAddr:remoteHost:remotePort \(the remote port last\)'),
        # A forward's local port is where programs connect: 0 (any port) is no use there.
        (["-udp-forward", "127.0.0.1:0:10.0.0.1:53"],
         r'-udp-forward "127\.0\.0\.1:0:10\.0\.0\.1:53": port 0 is out of range \(1-65535\)'),
        (["-forward", "127.0.0.1:70000:db:5432"],
         r'-forward "127\.0\.0\.1:70000:db:5432": port 70000 is out of range \(1-65535\)'),
        (["-transport", "udp"],
         r'unknown transport "udp" \(choose: tcp, ws, http2, quic, quic\+tcp, reality\)'),
        (["-mtls-cert", "c.crt"], r'-mtls-cert requires TLS to be enabled \(-tls\)'),
        (["-socks", "127.0.0.1:70000"], r'-socks "127\.0\.0\.1:70000": port 70000 is out'),
        (["-http-proxy", "127.0.0.1"], r'-http-proxy "127\.0\.0\.1": no port'),
        (["-stats-addr", "127.0.0.1:x"], r'-stats-addr "127\.0\.0\.1:x": port "x" is not'),
        (["-status-addr", "local host:1"], r'-status-addr "local host:1": host "local host"'),
        (["-status-addr", busy_addr],
         rf"status-addr: listen {busy_addr}: .*address already in use"),
        (["-stats-addr", busy_addr], rf"stats-addr: listen {busy_addr}: .*address already in use"),
        # A renewed token arrives long after the start: a path it cannot go to is said now.
        (["-token-out", os.path.join(missing, "token.new")],
         r'-token-out ".*/missing\.token/token\.new": its folder .*missing\.token: No such file'),
        (["-token-out", tmp], r'-token-out ".*": a folder: name a file in it'),
        (["-token-out", token_link], r'-token-out ".*/token\.link": a symbolic link'),
    ]
    token_cases = [
        (["-token-in", missing], rf"token-in: cannot read {missing}: .*no such file"),
        (["-token-in", empty], rf"token-in: {empty} is empty"),
        (["-token-in", blank], rf"token-in: {blank} is empty"),
        (["-token-in", tmp],
         rf"token-in: cannot read {tmp}: .*(not a regular file|is a directory)"),
    ]
    for extra, want in cases:
        code, lines = run_once(env, *base, *extra)
        check(code == 1 and len(lines) == 1 and re.fullmatch(want + ".*", lines[0]),
              f"{extra}: exit {code}, {lines}")
    for extra, want in token_cases:
        code, lines = run_once(env, *no_token, *extra)
        check(code == 1 and len(lines) == 1 and re.fullmatch(want + r".*\(and no -token .*",
                                                             lines[0]),
              f"{extra} without -token: exit {code}, {lines}")
    busy.close()
    # The key is the server's: the line says where it comes from, never to make one.
    code, lines = run_once(env, "-server", server, "-token", env.token)
    check(code == 1 and len(lines) == 1 and "NV_KEY" in lines[0] and
          "~/.config/norvane-tunnel/vpn-config.json" in lines[0] and "openssl" not in lines[0],
          f"missing key: {code} {lines}")


def check_listeners(env, server):
    base = ["-mode", "socks", "-server", server, "-key", env.key, "-token", env.token]
    cl = env.start([env.args.client, *base, "-socks", "127.0.0.1:0", "-stats-addr", "0.0.0.0:0"],
                   "nv-client")
    warn = cl.wait_line(r"^stats-addr: .* is reachable from the network without authentication")
    socks = cl.wait_line(r"SOCKS5 \[")
    check(warn is not None, "-stats-addr 0.0.0.0:0 says the API is open to the network")
    m = re.search(r"listening on 127\.0\.0\.1:(\d+) ", socks or "")
    check(m is not None and m.group(1) != "0", f"-socks 127.0.0.1:0 names its port: {socks!r}")
    if m:
        res = curl(f"127.0.0.1:{m.group(1)}", f"http://127.0.0.1:{env.web}/page.txt",
                   os.path.join(env.tmp, "l.out"))
        check(res.returncode == 0, f"the named port serves: {res.stderr.decode().strip()}")
    cl.stop()


def web_server_port(env):
    """A plain HTTP server that, like most, waits for a whole request line before answering."""
    port, _ = env.http_server("127.0.0.1")
    return port


def https_server_port(env, pki):
    """A web server behind TLS, as the account service is."""
    port = free_port()
    code = ("import http.server, ssl, sys\n"
            "s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), "
            "http.server.SimpleHTTPRequestHandler)\n"
            "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
            "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
            "print('ready', flush=True)\n"
            "s.serve_forever()\n")
    p = env.start([sys.executable, "-u", "-c", code, str(port), os.path.join(pki, "server.pem"),
                   os.path.join(pki, "server.key")], "https", capture_stdout=True)
    p.out.get(timeout=STARTUP_TIMEOUT)
    return port


def x25519_pair():
    """(private, public) X25519 keys as unpadded base64url, made by openssl."""
    import base64
    pem = subprocess.run(["openssl", "genpkey", "-algorithm", "X25519"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-outform", "DER"], input=pem, check=True,
                         capture_output=True).stdout
    pub = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=pem,
                         check=True, capture_output=True).stdout

    def b64(raw):
        return base64.urlsafe_b64encode(raw[-32:]).decode().rstrip("=")
    return b64(der), b64(pub)


def check_hints(env, tmp):
    """The hint table: what the server runs × what the client is told → the line it logs."""
    def address(*extra):
        return next(iter(env.testserver("-listen", "127.0.0.1:0", *extra)[1].values()))

    def only(kind, *extra):
        return env.testserver_n(1, "-listen", "", *extra)[1][kind]
    plain = address()
    padded = address("-obfs", "padding")
    muxed = address("-mux")
    seq = address("-seq")
    web = f"127.0.0.1:{web_server_port(env)}"
    pki = os.path.join(tmp, "pki")
    os.mkdir(pki)
    pki2 = os.path.join(tmp, "pki2")
    os.mkdir(pki2)
    tls = only("tls", "-tls-listen", "127.0.0.1:0", "-tls-gen-dir", pki)
    mtls = only("tls", "-tls-listen", "127.0.0.1:0", "-tls-gen-dir", pki2, "-require-client-cert")
    h2c = only("h2c", "-h2c-listen", "127.0.0.1:0")
    ws = only("ws", "-ws-listen", "127.0.0.1:0")
    priv, pub = x25519_pair()
    _, other_pub = x25519_pair()
    sni = "www.example.com"
    reality = env.testserver_n(1, "-listen", "", "-reality-listen", "127.0.0.1:0",
                               "-reality-private-key", priv, "-reality-short-ids", "0102",
                               "-reality-server-names", sni)[1]["reality"]
    https = f"127.0.0.1:{https_server_port(env, pki)}"
    wrong_key = os.urandom(32).hex()

    def as_reality(key=pub, short_id="0102", name=sni):
        return ["-transport", "reality", "-reality-public-key", key, "-reality-short-id",
                short_id, "-reality-server-name", name]
    setup = r"SOCKS tunnel setup: auth: read auth reply: EOF — "
    closed = (r"the server closed the sign-in, as it does when any of these is not the "
              r"server's: the key \(NV_KEY\), ")
    site = (r"dial server: .* — the server answered as the site it imitates, not as the REALITY "
            r"server: -reality-public-key, -reality-short-id and -reality-server-name must all "
            r"be the server's")
    cases = [
        # (the server, what runs there, the client's settings, the line)
        ("plain", plain, ["-key", wrong_key],
         setup + closed + r"-obfs none, -mux off, -replay-protect off"),
        ("plain", plain, ["-tls", "-tls-skip-verify"],
         r"dial server: EOF — the server ended the TLS handshake"),
        ("plain", plain, ["-obfs", "padding"],
         r"SOCKS tunnel setup: auth: read auth reply: obfs/padding: real_len \d+ exceeds frame "
         r"size \d+ — the server's frames do not fit -obfs padding"),
        ("-obfs padding", padded, [], setup + closed + r"-obfs none, -mux off, "),
        ("plain", plain, ["-mux"],
         r"SOCKS tunnel setup: auth: .* — the server ended the multiplexed session: is -mux on "
         r"at the server too\?"),
        ("-mux", muxed, [], r"SOCKS tunnel setup: auth: read auth reply: .* — .*-mux"),
        ("-seq", seq, [], setup + closed + r"-obfs none, -mux off, -replay-protect off"),
        ("plain", plain, ["-transport", "ws"],
         r"dial server: .* — the server answered neither the WebSocket request nor TLS, as a "
         r"plain tunnel port does: such a port takes -transport tcp \(no -transport\)"),
        ("plain", plain, as_reality(),
         r"dial server: .* — the server answered neither HTTP nor TLS, as a plain tunnel port "
         r"does"),
        ("a web server", web, [],
         r"SOCKS tunnel setup: auth: .* — the server answered in HTTP \(HTTP/1\.\d \d+.*\): "
         r"-server names a web server, not the tunnel server"),
        ("a web server", web, ["-tls", "-tls-skip-verify"],
         r"dial server: .* — the server answered in HTTP \(HTTP/1\.\d \d+.*\): -server names a "
         r"web server"),
        ("a web server", web, ["-transport", "http2"],
         r"dial server: .* — the server answered in HTTP \(HTTP/1\.\d \d+.*\): -server names a "
         r"web server"),
        ("an HTTPS web server", https, [],
         r"SOCKS tunnel setup: auth: .* — the server answered in HTTPS \(HTTP/1\.\d \d+.*\): "
         r"-server names a web server"),
        ("-tls-listen", tls, [],
         r"SOCKS tunnel setup: auth: .* — the server speaks TLS on this port: add -tls"),
        ("-tls-listen", tls, ["-transport", "ws"],
         r"dial server: .* — the server speaks TLS on this port: add -tls"),
        ("-tls-listen -require-client-cert", mtls, ["-tls", "-tls-skip-verify"],
         r"SOCKS tunnel setup: auth: .* — the server ended TLS before the sign-in: it wants a "
         r"client certificate \(-mtls-cert and -mtls-key\)"),
        ("-h2c-listen", h2c, [],
         r"SOCKS tunnel setup: auth: .* — the server speaks HTTP/2 on this port: use -transport "
         r"http2"),
        ("-ws-listen", ws, [],
         r"SOCKS tunnel setup: auth: .* — the server offers WebSocket on this port: use "
         r"-transport ws"),
        ("-reality-listen", reality, [],
         r"SOCKS tunnel setup: auth: .* — the server answered in HTTPS .*-transport reality"),
        ("-reality-listen", reality, as_reality(key=other_pub), site),
        ("-reality-listen", reality, as_reality(short_id="0badc0de"), site),
        ("-reality-listen", reality, as_reality(name="www.example.org"), site),
    ]
    for server_runs, server, extra, want in cases:
        args = ["-mode", "socks", "-server", server, "-key", env.key, "-token", env.token,
                "-socks", f"127.0.0.1:{free_port()}", "-stats-addr", ""]
        # A later -key wins (flag semantics): the wrong-key row replaces the right one.
        cl = env.start([env.args.client, *args, *extra], "nv-client")
        line = cl.wait_line(r"SOCKS5 \[")
        socks = re.search(r"listening on (\S+) ", line or "")
        if socks:
            subprocess.run(["curl", "-sS", "--max-time", str(HINT_WAIT), "--noproxy", "",
                            "--socks5-hostname", socks.group(1), "http://127.0.0.1:9/"],
                           capture_output=True, env=clean_env())
        got = cl.wait_line(want, timeout=HINT_WAIT)
        said = [l for l in cl.lines if "tunnel setup" in l or "dial" in l]
        check(got is not None, f"server {server_runs}, client {extra or 'plain'}: {said}")
        cl.stop()


def make_user():
    name = "nvsc%d" % (os.getpid() % 100000)
    subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name],
                   check=True, capture_output=True)
    return name


def check_root_handover(env, tmp, server):
    if os.geteuid() != 0:
        print("skip root hand-over files: not root")
        return
    user = make_user()
    try:
        pw = pwd.getpwnam(user)
        home = os.path.join(tmp, "home")
        os.mkdir(home, 0o700)
        os.chown(home, pw.pw_uid, pw.pw_gid)
        vault = os.path.join(tmp, "vault")  # root's own folder, closed to others
        os.mkdir(vault, 0o700)
        secret = "root-only-" + os.urandom(8).hex()
        with open(os.path.join(vault, "secret"), "w") as f:
            f.write(secret)
        os.chmod(os.path.join(vault, "secret"), 0o600)
        theirs = os.path.join(home, "token.theirs")
        with open(theirs, "w") as f:
            f.write(env.token)
        os.chown(theirs, pw.pw_uid, pw.pw_gid)
        other = os.path.join(home, "token.other")  # neither root's nor the folder owner's
        with open(other, "w") as f:
            f.write(env.token)
        os.chown(other, pw.pw_uid + 1, pw.pw_gid)
        link = os.path.join(home, "token.current")
        os.symlink(os.path.join(vault, "secret"), link)
        os.lchown(link, pw.pw_uid, pw.pw_gid)
        via = os.path.join(home, "support")  # a folder on the way that is the user's link
        os.symlink(vault, via)
        os.lchown(via, pw.pw_uid, pw.pw_gid)
        keylink = os.path.join(home, "device.key")
        os.symlink(os.path.join(vault, "secret"), keylink)
        os.lchown(keylink, pw.pw_uid, pw.pw_gid)
        base = ["-mode", "socks", "-server", server, "-key", env.key, "-stats-addr", "",
                "-socks", f"127.0.0.1:{free_port()}"]
        cases = [
            (["-token-in", link], rf"token-in: cannot read {link}: {link}: it is a symbolic link"),
            (["-token-in", os.path.join(via, "secret")], r"token-in: .*support is another "
                                                          r"account's link"),
            (["-token-in", other], rf"token-in: cannot read {other}: .*owned by uid"),
            (["-device-key", keylink], rf"device-key: read device key: {keylink}: it is a "
                                       r"symbolic link"),
            (["-identity-key", keylink, "-token", env.token],
             rf"identity-key: {keylink}: it is a symbolic link"),
            (["-tls", "-tls-skip-verify", "-mtls-cert", keylink, "-mtls-key", keylink, "-token",
              env.token], rf"mtls-cert: {keylink}: it is a symbolic link"),
            (["-peer-key", keylink, "-token", env.token],
             rf".*peerkey: read: {keylink}: it is a symbolic link"),
        ]
        for extra, want in cases:
            code, lines = run_once(env, *base, *extra)
            # The last line says why; earlier ones only announce the options (TLS).
            check(code == 1 and lines and re.match(want, lines[-1]) and
                  not any(secret in l for l in lines), f"root refuses {extra}: exit {code}, {lines}")
        # The folder owner's own file is read and signs in.
        cl = env.start([env.args.client, *base, "-token-in", theirs], "nv-client")
        line = cl.wait_line(r"SOCKS5 \[")
        socks = re.search(r"listening on (\S+) ", line or "")
        ok = False
        if socks:
            res = curl(socks.group(1), f"http://127.0.0.1:{env.web}/page.txt",
                       os.path.join(tmp, "h.out"))
            ok = res.returncode == 0
        check(ok, "root reads the folder owner's own token file and signs in")
        cl.stop()
    finally:
        subprocess.run(["userdel", user], capture_output=True)


def run(env, tmp):
    with open(os.path.join(tmp, "page.txt"), "w") as f:
        f.write("hello\n")
    env.web, _ = env.http_server("127.0.0.1")
    server = next(iter(env.testserver("-listen", "127.0.0.1:0")[1].values()))
    if os.environ.get("NV_ONLY_HINTS") != "1":
        check_refusals(env, tmp, server)
        check_listeners(env, server)
        check_root_handover(env, tmp, server)
    check_hints(env, tmp)


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-start-checks-e2e-", ("curl",)))
