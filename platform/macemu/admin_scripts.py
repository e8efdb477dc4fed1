#!/usr/bin/env python3
"""The application's administrator texts and daemon lists, composed as the application composes
them, for tests of root's side that act as an account would.

  admin_scripts.py start TEMP_LIST INSTALLED_LIST DAEMONS_DIR DIGEST   the start, as AppleScript
  admin_scripts.py stop LABEL INSTALLED_LIST                           the stop, as AppleScript
  admin_scripts.py list LABEL LOG PROGRAM ARGS...                      a daemon list (XML); its
      one environment entry is $LIST_ENV (NAME=VALUE), NV_KEY with a test key unless set
"""
import os
import sys
from xml.sax.saxutils import escape


def q(s):
    return "'" + s.replace("'", "'\\''") + "'"


def applescript(script):
    return ('do shell script "' + script.replace("\\", "\\\\").replace('"', '\\"') +
            '" with administrator privileges')


def start(tmp, inst, d, digest):
    i = q(inst)
    return ("for p in " + d + "/ip.kelmar.norvanetunnel.tun.*.plist; do [ -e \"$p\" ] || "
            "continue; l=$(/usr/bin/basename \"$p\" .plist); /bin/launchctl bootout "
            "system/\"$l\" 2>/dev/null; /bin/rm -f \"$p\"; done; /bin/cp " + q(tmp) + " " + i +
            " && /usr/sbin/chown root:wheel " + i + " && /bin/chmod 600 " + i +
            " && { [ \"$(/usr/bin/shasum -a 256 < " + i + ")\" = '" + digest +
            "  -' ] || { echo 'the daemon list changed after it was written' >&2; false; }; }" +
            " && /bin/launchctl bootstrap system " + i + " || { /bin/rm -f " + i + "; exit 1; }")


def daemon_list(label, log, argv):
    env = os.environ.get("LIST_ENV", "NV_KEY=" + "ab" * 32)
    name, _, value = env.partition("=")
    s = ['<?xml version="1.0" encoding="UTF-8"?>', '<plist version="1.0">', "<dict>",
         "<key>Label</key><string>%s</string>" % escape(label),
         "<key>ProgramArguments</key><array>"]
    s += ["<string>%s</string>" % escape(a) for a in argv]
    s += ["</array>",
          "<key>EnvironmentVariables</key><dict><key>%s</key><string>%s</string></dict>"
          % (escape(name), escape(value)),
          "<key>StandardOutPath</key><string>%s</string>" % escape(log),
          "<key>StandardErrorPath</key><string>%s</string>" % escape(log),
          "<key>RunAtLoad</key><true/>", "<key>KeepAlive</key><false/>", "</dict>", "</plist>"]
    return "\n".join(s) + "\n"


def main(argv):
    if len(argv) == 6 and argv[1] == "start":
        sys.stdout.write(applescript(start(*argv[2:6])))
    elif len(argv) == 4 and argv[1] == "stop":
        sys.stdout.write(applescript("launchctl bootout system/" + argv[2] + " 2>/dev/null; rm -f " +
                                     q(argv[3])))
    elif len(argv) >= 5 and argv[1] == "list":
        sys.stdout.write(daemon_list(argv[2], argv[3], argv[4:]))
    else:
        sys.stderr.write(__doc__)
        return 64
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
