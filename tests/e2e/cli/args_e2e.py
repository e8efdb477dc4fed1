#!/usr/bin/env python3
"""What nv-client does with what a person types, through the real program.

- A stray word among the options ends the start with one line naming it (and, after a boolean
  option, how a boolean is written); nothing after it is silently dropped, so neither TUN mode
  without its kill switch nor SOCKS mode on another port ever starts.
- Ctrl-C, SIGTERM and SIGHUP at the -login password prompt leave the terminal as it was.
- -leave-network against nv-fakeservice: the service the join used is asked; a network never
  joined, a service that does not confirm, and a folder without the file each end with status 1
  and say so.
- -login pointed at a web site or at the tunnel port names the address as the cause.
- -h, --help and -version answer on standard output with status 0.
- What a SOCKS-mode start cannot use, or does not understand, is said once at start (a table):
  TUN-only options, an unknown -network-kind, malformed -extra-networks, unknown keys and
  sections of the configuration file, and no token at all.
"""
import fcntl
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import termios
import time
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "socks"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "nv-fakeservice"))
from socks_e2e import STARTUP_TIMEOUT, check, clean_env, run_main  # noqa: E402
from fakeservice_client import FakeService  # noqa: E402

NO_MACEMU = {"NV_MACEMU": "/nonexistent/nv-macemu"}
DATE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def run_once(env, *args, extra_env=None, cwd=None):
    """Runs nv-client to its end; (exit status, standard output, standard error). A client that
    does not end by itself (it started a mode body it should not have) is ended and reported."""
    e = clean_env()
    e.update(extra_env or {})
    p = subprocess.Popen([os.path.abspath(env.args.client), *args], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, cwd=cwd)
    try:
        out, err = p.communicate(timeout=STARTUP_TIMEOUT)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        err += b"\n[still running: ended by the test]"
    return p.returncode, out.decode(), err.decode()


def check_stray_arguments(env, tmp):
    # Port 0 from the file: a start that wrongly runs SOCKS mode takes no port another test uses.
    cfg = os.path.join(tmp, "stray.toml")
    with open(cfg, "w") as f:
        f.write('socks = "127.0.0.1:0"\n')
    srv = "127.0.0.1:9"
    base = ["-config", cfg, "-key", env.key, "-token", env.token, "-stats-addr", ""]
    bool_hint = "options after it were not read; a boolean option is written -{0} or -{0}=false"
    cases = [
        # (what, arguments, end of the one line)
        ("a word after -block-trackers drops -kill-switch",
         ["-mode", "tun", "-server", srv, *base, "-block-trackers", "true", "-kill-switch"],
         'unexpected argument "true": ' + bool_hint.format("block-trackers")),
        ("a word after -kill-switch drops -mode tun",
         ["-server", srv, *base, "-kill-switch", "true", "-mode", "tun"],
         'unexpected argument "true": ' + bool_hint.format("kill-switch")),
        ("extra words drop -socks",
         ["-server", srv, *base, "extra", "words", "-socks", "127.0.0.1:47950"],
         'unexpected argument "extra": options after it were not read; nv-client takes '
         'options only (a value with blanks is quoted)'),
        ("-mux false",
         ["-server", srv, *base, "-mux", "false", "-obfs", "noise"],
         'unexpected argument "false": ' + bool_hint.format("mux")),
        ("a last word alone",
         ["-server", srv, *base, "-tls", "yes"],
         'unexpected argument "yes": a boolean option is written -tls or -tls=false'),
        ("a one-shot mode takes no words either",
         ["-join", "norvanetunnel://join?token=t&server=127.0.0.1:9", "-config",
          os.path.join(tmp, "nojoin.toml"), "now"],
         'unexpected argument "now": nv-client takes options only (a value with blanks is '
         'quoted)'),
        # "--" ends the options; a word after it used to be dropped without a word.
        ("a word after -- drops -kill-switch",
         ["-mode", "tun", "-server", srv, *base, "--", "-kill-switch"],
         'unexpected argument "-kill-switch" after "--": "--" ends the options and nv-client '
         'takes no other words (drop it to give the options after it)'),
        # One line that points to the listing, not 125 lines of it that scroll the line away.
        ("an unknown option", ["-server", srv, *base, "-kill-swich"],
         "flag provided but not defined: -kill-swich (see -h)"),
        ("an option without its value", ["-server", srv, *base, "-obfs"],
         "flag needs an argument: -obfs (see -h)"),
    ]
    for what, args, want in cases:
        code, out, err = run_once(env, *args, extra_env=NO_MACEMU)
        lines = err.strip().splitlines()
        check(code == 1 and len(lines) == 1 and lines[0].endswith(" " + want),
              f"{what}: {code} {err.strip()!r}")
    check(not os.path.exists(os.path.join(tmp, "nojoin.toml")),
          "the refused -join wrote nothing")
    # A "--" with nothing after it ends the options and costs nothing.
    code, _, err = run_once(env, "-server", srv, *base, "-key", "x", "--")
    check(code == 1 and err.rstrip().endswith("key must be 32 bytes in hex (64 hex chars): give "
                                              "the server's key with -key or NV_KEY (after "
                                              "-login it is \"key\" in "
                                              "~/.config/norvane-tunnel/vpn-config.json)"),
          f"a last -- is allowed: {code} {err.strip()!r}")


def check_help_and_version(env):
    for flag in ("-h", "--help", "-help"):
        code, out, err = run_once(env, flag)
        check(code == 0 and out.startswith("Usage of ") and "  -leave-network string" in out
              and err == "", f"{flag}: status {code}, usage on standard output, nothing on "
                             f"standard error ({err.strip()[-120:]!r})")
    # What the listing says of the options a person asks about.
    _, out, _ = run_once(env, "-h")
    entries = {}
    for line in out.splitlines():
        if line.startswith("  -"):
            name = line.split()[0]
            entries[name] = ""
        elif entries:
            entries[name] += " " + line.strip()
    cases = [
        # (option, words its help has, words it must not have)
        ("-stats-addr", ["/status", "/bandwidth", "/usage", "/reach", "/peers", "-coord-url"],
         ["-coord)", "-coord "]),
        ("-status-addr", ["known in advance", "overrides -stats-addr"], ["norvane-orch"]),
        ("-obfs", ["jitter", "tun mode", "50 KB/s"], []),
        ("-exit-node", ["-coord-url"], ["-coord)"]),
    ]
    for option, has, lacks in cases:
        text = entries.get(option, "")
        check(text and all(w in text for w in has) and not any(w in text for w in lacks),
              f"-h of {option}: {text!r}")
    code, out, err = run_once(env, "-version")
    check(code == 0 and out.startswith("nv-client ") and len(out.split()) == 2 and err == "",
          f"-version: {code} {out!r} {err!r}")


class Prompt:
    """nv-client -login with a pseudo-terminal of this test's own as its controlling terminal,
    so that the terminal's settings can be read after the client is gone."""

    def __init__(self, client, home, *args):
        self.master, self.slave = pty.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[3] |= termios.ECHO | termios.ICANON | termios.ISIG
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        self.before = termios.tcgetattr(self.slave)
        e = clean_env()
        e["HOME"] = home
        slave = self.slave

        def become_terminal_owner():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.p = subprocess.Popen([client, "-login", *(args or ("-server", "127.0.0.1:9"))],
                                  stdin=slave,
                                  stdout=slave, stderr=slave, env=e,
                                  preexec_fn=become_terminal_owner)
        self.text = ""

    def expect(self, what):
        end = time.monotonic() + STARTUP_TIMEOUT
        while what not in self.text and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    break
                self.text += chunk.decode("utf-8", "replace")
        return what in self.text

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()
        os.close(self.master)
        os.close(self.slave)


def check_password_prompt_signals(env, tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    cases = [
        # (signal, how it arrives)
        (signal.SIGINT, "Ctrl-C typed at the terminal"),
        (signal.SIGTERM, "kill"),
        (signal.SIGHUP, "kill"),
    ]
    # A service that answers: -login asks nothing of an address where none does.
    web, _ = env.http_server("127.0.0.1")
    for sig, how in cases:
        t = Prompt(env.args.client, home, "-server", f"127.0.0.1:{web}")
        try:
            got_prompt = t.expect("Email: ")
            os.write(t.master, b"user@example.com\n")
            got_prompt = got_prompt and t.expect("Password: ")
            quiet = not (termios.tcgetattr(t.slave)[3] & termios.ECHO)
            check(got_prompt and quiet, f"{sig.name}: the password prompt has echo off "
                                        f"({t.text!r})")
            if sig == signal.SIGINT:
                os.write(t.master, b"\x03")
            else:
                t.p.send_signal(sig)
            try:
                t.p.wait(STARTUP_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
            after = termios.tcgetattr(t.slave)
            check(t.p.returncode == -sig and after == t.before,
                  f"{sig.name} ({how}) at the password prompt: ended by it "
                  f"({t.p.returncode}), terminal as before (echo "
                  f"{'on' if after[3] & termios.ECHO else 'off'})")
        finally:
            t.close()


def check_login_at_wrong_address(env, tmp):
    """-login pointed at a web site, at the tunnel server or, without -tls, at a service that
    speaks only HTTPS: the address is named as the cause, without the page's text or a bare TLS
    library code; an address that does not answer HTTP(S) at all is said before the e-mail and
    password are asked for."""
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    web, _ = env.http_server("127.0.0.1")
    _, addrs = env.testserver("-listen", "127.0.0.1:0")
    tunnel = next(iter(addrs.values()))
    fs = FakeService()
    cases = [
        # (what, arguments, end of the last line, whether e-mail and password are asked)
        ("a web server", ["-server", f"127.0.0.1:{web}"],
         "an HTML page, not the service's answer: -server names a web site rather than the "
         "service's API", True),
        ("the tunnel port with -tls", ["-server", tunnel, "-tls"],
         "does not answer HTTPS: is it the tunnel server? -server names the service's API here",
         False),
        ("an HTTPS service without -tls", ["-server", f"127.0.0.1:{fs.port}"],
         "(the service may speak only HTTPS: add -tls)", False),
    ]
    try:
        for case in cases:
            login_at(env, home, *case)
    finally:
        fs.stop()


def login_at(env, home, what, args, want, asks):
    t = Prompt(env.args.client, home, *args)
    try:
        if asks and t.expect("Email: "):
            os.write(t.master, b"user@example.com\n")
        if asks and t.expect("Password: "):
            os.write(t.master, b"pw\n")
        try:
            t.p.wait(STARTUP_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        ready, _, _ = select.select([t.master], [], [], 0)
        while ready:
            try:
                chunk = os.read(t.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            t.text += chunk.decode("utf-8", "replace")
            ready, _, _ = select.select([t.master], [], [], 0)
        last = t.text.strip().splitlines()[-1] if t.text.strip() else ""
        check(t.p.returncode == 1 and want in last and "<html" not in t.text.lower() and
              ("Email: " in t.text) == asks and ("Password: " in t.text) == asks,
              f"-login at {what}: {t.p.returncode} {t.text!r}")
    finally:
        t.close()


def leave(env, tmp, cfg, net, *extra, cwd=None):
    return run_once(env, "-leave-network", net, "-config", cfg, "-tls-skip-verify", *extra,
                    cwd=cwd)


def join(env, cfg, fs, invite):
    link = f"norvanetunnel://join?token={invite}&server=127.0.0.1:{fs.port}&name=e2e"
    return run_once(env, "-join", link, "-config", cfg, "-tls-skip-verify")


def check_leave(env, tmp):
    folder = os.path.join(tmp, "leave")
    os.makedirs(folder)
    cfg = os.path.join(folder, "client.toml")
    # The leave must go where the join went, not to the tunnel server's host on port 8445.
    # An invite is redeemed once: a second one to join again.
    with open(os.path.join(HERE, "..", "..", "..", "testing", "nv-fakeservice",
                           "seed-default.json")) as f:
        seed = json.load(f)
    seed["invites"].append({"token": "invite-again", "network": "net-home"})
    seed_path = os.path.join(tmp, "seed.json")
    with open(seed_path, "w") as f:
        json.dump(seed, f)
    fs = FakeService("--seed", seed_path)
    try:
        code, out, err = join(env, cfg, fs, "invite-home")
        check(code == 0 and out.startswith("joined "), f"-join: {code} {out!r} {err!r}")
        with open(cfg, "rb") as f:
            before = f.read()

        code, out, err = leave(env, tmp, cfg, "net-nope")
        with open(cfg, "rb") as f:
            same = f.read() == before
        check(code == 1 and out == "" and "not a member of net-nope" in err and
              "lists net-home" in err and same,
              f"a network never joined: {code} {out!r} {err.strip()!r}")

        code, out, err = leave(env, tmp, cfg, "net-home")
        check(code == 0 and out == f"left net-home → {cfg}\n" and err == "",
              f"a leave the service confirmed: {code} {out!r} {err.strip()!r}")

        code, out, err = join(env, cfg, fs, "invite-again")
        check(code == 0, f"joined again: {code} {err!r}")
    finally:
        fs.stop()
    # The service is gone now.
    code, out, err = leave(env, tmp, cfg, "net-home")
    with open(cfg, "rb") as f:
        doc = tomllib.load(f)
    check(code == 1 and out == "" and "left" not in out and
          f"net-home is dropped from {cfg}, but the service at https://127.0.0.1:{fs.port} did "
          f"not confirm the leave" in err and "network_id" not in doc,
          f"a leave the service did not confirm: {code} {out!r} {err.strip()!r} {doc}")

    empty = os.path.join(tmp, "empty")
    os.makedirs(empty)
    code, out, err = leave(env, tmp, "client.toml", "net-home", cwd=empty)
    check(code == 1 and out == "" and "no configuration file at client.toml" in err and
          os.listdir(empty) == [], f"a folder without client.toml: {code} {out!r} {err!r}")


def check_start_warnings(env, tmp):
    cfg = os.path.join(tmp, "typo.toml")
    with open(cfg, "w") as f:
        f.write('kil_switch = true\nsocks = "127.0.0.1:0"\n[probe]\ninterval_sec = 5\n'
                'intervall = 9\n[bogus]\nx = 1\n')
    base = ["-server", "127.0.0.1:9", "-key", env.key, "-socks", "127.0.0.1:0", "-stats-addr", ""]
    token = ["-token", env.token]
    cases = [
        # (what, arguments, lines that must each be there once)
        ("-tun-dev in SOCKS mode", [*token, "-tun-dev", "utun7"],
         ["tun-dev: ignored — needs -mode tun, have socks"]),
        ("-bypass-domains in SOCKS mode", [*token, "-bypass-domains", "example.com"],
         ["bypass-domains: ignored — needs -mode tun, have socks"]),
        ("-network-kind bogus", [*token, "-network-kind", "bogus"],
         ['network-kind: "bogus" is no kind this client knows (exit, mesh, l2, tap) — taken as a '
          'routed network']),
        ("-extra-networks 'a:b:c,,'", [*token, "-extra-networks", "a:b:c,,"],
         ["extra-networks: ignored — needs -mode tun, have socks",
          'extra-networks: entry "a:b:c" has kind "b:c", which this client does not know (exit, '
          'mesh, l2, tap) — a is taken as a routed network',
          'extra-networks: "a:b:c,," holds empty entries — skipped']),
        ("unknown keys of the configuration file", [*token, "-config", cfg],
         [f'config: unknown key "{k}" in {cfg} — ignored (misspelt, or meant for another '
          f'version?)' for k in ("bogus", "kil_switch", "probe.intervall")]),
        # No report address: the line says there is none rather than "report=".
        ("a server list without -report-url", [*token, "-servers", "127.0.0.1:9,127.0.0.1:10"],
         ["probe: started (2 server(s), no -report-url)"]),
        ("no token at all", [],
         ["auth: no session token (-token, -token-in, NV_TOKEN or the config file's token): the "
          "server will refuse every connection — sign in with -login, then start with -token-in "
          "~/.config/norvane-tunnel/token"]),
    ]
    for what, extra, want in cases:
        cl = env.start([env.args.client, *base, *extra], "nv-client")
        up = cl.wait_line(r"norvane-tunnel SOCKS5 \[")
        cl.stop()
        got = [l for l in cl.lines if not l.startswith("norvane-debug")]
        missing = [w for w in want if got.count(w) != 1]
        check(up is not None and not missing, f"{what}: said once at start ({missing} not in "
                                              f"{got})")
    # A plain start says none of it.
    cl = env.start([env.args.client, *base, *token], "nv-client")
    up = cl.wait_line(r"norvane-tunnel SOCKS5 \[")
    cl.stop()
    noise = [l for l in cl.lines if "ignored" in l or "no session token" in l or "unknown" in l]
    check(up is not None and not noise, f"an ordinary start warns of nothing: {noise}")


def check_obfuscator_named(env, tmp):
    """The SOCKS listening line names the obfuscator's type, the form the application reads (padding
    and jitter share one), and a TUN start with jitter says what the wait costs there."""
    base = ["-server", "127.0.0.1:9", "-key", env.key, "-token", env.token, "-socks",
            "127.0.0.1:0", "-stats-addr", ""]
    cost = ("tun: -obfs jitter waits up to 50 ms before every frame, and TUN mode sends a frame "
            "per packet: expect about 50 KB/s through the tunnel (-obfs padding pads alike "
            "without the wait)")
    types = {"none": "obfs.None", "padding": "*obfs.Padding", "jitter": "*obfs.Padding",
             "adaptive": "*obfs.AdaptivePadding", "noise": "*obfs.Noise"}
    for name, shown in types.items():
        cl = env.start([env.args.client, *base, "-obfs", name], "nv-client")
        up = cl.wait_line(r"norvane-tunnel SOCKS5 \[")
        cl.stop()
        check(up is not None and f"[transport=*transport.TCP obfs={shown}] listening on " in up
              and cost not in cl.lines, f"-obfs {name} in SOCKS mode: {up!r}")
        # A TUN start that stops at its bad key, after the obfuscator and before any device.
        code, _, err = run_once(env, "-mode", "tun", "-server", "127.0.0.1:9", "-key", "x",
                                "-obfs", name, extra_env=NO_MACEMU)
        said = [DATE.sub("", l) for l in err.splitlines()]
        check(code == 1 and said.count(cost) == (1 if name == "jitter" else 0),
              f"-obfs {name} in TUN mode says the cost only for jitter: {said}")


def check_one_shot_messages(env, tmp):
    """What a one-shot mode prints when it cannot start: whole lines, never a literal "\\n"."""
    home = os.path.join(tmp, "nohome")
    os.makedirs(home, exist_ok=True)
    cases = [
        # (what, arguments, environment, the lines after the date)
        ("-login-google without a client ID", ["-login-google", "-server", "127.0.0.1:9"],
         {"HOME": home, "GOOGLE_CLIENT_ID": ""},
         ["login-google: Google OAuth client ID not configured.",
          "  Set GOOGLE_CLIENT_ID=<desktop-client-id>.apps.googleusercontent.com",
          "  Or write it to ~/.config/norvane-tunnel/google-client-id"]),
    ]
    for what, args, extra_env, want in cases:
        code, out, err = run_once(env, *args, extra_env=extra_env)
        said = [DATE.sub("", l, count=1) for l in err.splitlines()]
        check(code == 1 and said == want and "\\n" not in err, f"{what}: {code} {err!r}")


def run(env, tmp):
    check_start_warnings(env, tmp)
    check_obfuscator_named(env, tmp)
    check_one_shot_messages(env, tmp)
    check_stray_arguments(env, tmp)
    check_help_and_version(env)
    check_password_prompt_signals(env, tmp)
    check_login_at_wrong_address(env, tmp)
    check_leave(env, tmp)


if __name__ == "__main__":
    sys.exit(run_main(run, "nv-args-e2e-", ()))
