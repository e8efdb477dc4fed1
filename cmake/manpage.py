#!/usr/bin/env python3
"""Writes nv-client(1) from the program's own help, so the page never disagrees with `-h`.

Usage: manpage.py NV_CLIENT OUT [VERSION]
The help is the Go flag package's layout: any lines before the first flag, then each flag as
"  -name type" followed by its description lines indented with a tab.
"""
import gzip
import os
import re
import subprocess
import sys
import time

INTRO = """\
.SH DESCRIPTION
\\fBnv-client\\fR carries traffic to a Norvane tunnel server inside an encrypted, framed and
optionally obfuscated tunnel over TCP, TLS, WebSocket, HTTP/2, QUIC, a stream multiplexer or
REALITY. In SOCKS mode (the default) it is a local SOCKS5 proxy; in TUN mode (as root) it creates
a \\fButun\\fIN\\fR interface and routes the whole machine's traffic, DNS included, into the tunnel.
One-shot modes sign in (\\fB\\-login\\fR, \\fB\\-login\\-google\\fR), join or leave a network
(\\fB\\-join\\fR, \\fB\\-leave\\-network\\fR) and make a client certificate (\\fB\\-gen\\-cert\\fR).
.PP
Flags take one dash (\\fB\\-flag value\\fR or \\fB\\-flag=value\\fR); a boolean flag is set by
its name alone and cleared with \\fB\\-flag=false\\fR. \\fBnv-client\\fR takes flags only: a
word that is no flag (\\fB\\-kill\\-switch true\\fR) ends the start with a line naming it.
"""

TAIL = """\
.SH ENVIRONMENT
.TP
.B NV_KEY
The server's tunnel key (64 hex digits), in place of \\fB\\-key\\fR, which every local user can
read in the process list.
.TP
.B NV_TOKEN
The session token, in place of \\fB\\-token\\fR (or use \\fB\\-token\\-in\\fR).
.TP
.B NV_MACEMU
The platform helper that changes addresses, routes, DNS and the firewall in TUN mode (by default
the \\fBnv-macemu\\fR beside \\fBnv-client\\fR, else the one on \\fBPATH\\fR).
.SH FILES
.TP
.I ~/.config/norvane-tunnel/token
The token \\fB\\-login\\fR saves (mode 0600).
.TP
.I ~/.config/norvane-tunnel/vpn-config.json
The service's settings \\fB\\-login\\fR saves, the tunnel key among them.
.TP
.I ~/.cache/norvane-tunnel/resolve-cache.json
The address each tunnel server's name last resolved to, used when DNS fails (root's:
\\fI/run/norvane-tunnel/resolve-cache.json\\fR). Kept across runs.
.SH EXIT STATUS
0 after a mode that ended without an error, \\fB\\-h\\fR and \\fB\\-version\\fR; 1 after an error,
which the last line on standard error states (also a \\fB\\-leave\\-network\\fR whose service did not
confirm the leave).
.SH SECURITY
The loopback HTTP API (\\fB\\-stats\\-addr\\fR) and the SOCKS proxy ask for no password: every
local user can read the API and use the proxy.
.SH SEE ALSO
\\fBcurl\\fR(1), \\fBip\\fR(8), \\fBnft\\fR(8)
"""


def esc(text):
    """Roff-safe text: backslashes doubled, dashes literal, no line starting with a control dot."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def main():
    client, out = sys.argv[1], sys.argv[2]
    version = sys.argv[3] if len(sys.argv) > 3 else ""
    run = subprocess.run([client, "-h"], capture_output=True, text=True, timeout=60,
                         env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"})
    help_text = run.stdout + run.stderr
    flags, current = [], None
    for line in help_text.splitlines():
        m = re.match(r"^  -(\S+)(?: (\S.*))?$", line)
        if m and not line.startswith("    "):
            current = [m.group(1), m.group(2) or "", []]
            flags.append(current)
        elif current is not None and line.startswith("    "):
            current[2].append(line.strip())
        elif current is not None and "\t" in line[:4]:
            current[2].append(line.strip())
    if len(flags) < 20:
        sys.exit("manpage: the help of %s lists only %d flags:\n%s" % (client, len(flags), help_text))

    date = time.strftime("%Y-%m-%d", time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))))
    page = ['.TH NV-CLIENT 1 "%s" "nv-client %s" "User Commands"' % (date, version),
            ".SH NAME", "nv-client \\- Norvane tunnel client",
            ".SH SYNOPSIS", ".B nv-client", "[\\fIflags\\fR]", INTRO.rstrip("\n"),
            ".SH OPTIONS"]
    for name, arg, desc in flags:
        page.append(".TP")
        head = "\\fB\\-%s\\fR" % esc(name)
        if arg:
            head += " \\fI%s\\fR" % esc(arg)
        page.append(head)
        page.extend(esc(d) for d in desc if d)
    page.append(TAIL.rstrip("\n"))
    data = ("\n".join(page) + "\n").encode()
    if out.endswith(".gz"):
        with open(out, "wb") as f, gzip.GzipFile(fileobj=f, mode="wb", mtime=0, filename="") as g:
            g.write(data)
    else:
        with open(out, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
