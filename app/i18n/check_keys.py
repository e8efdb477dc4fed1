#!/usr/bin/env python3
"""Every text the application shows through L() must have a Russian entry.

L() falls back to the English key when a table lacks it, so a forgotten entry never fails at
run time: the Russian UI just shows English. This walks the application's sources (tests
excluded), collects every string literal handed to L() or LWithArgs() -- and to the settings
window's building blocks, which pass their label through L() -- including literals split over
several lines, and checks them against the Russian table. Keys that are not English text
themselves (identifiers such as "session.health.help") must also be in the English table, or
the English UI would show the identifier.

Usage: check_keys.py APP_DIR [--ru FILE] [--en FILE]
Exit status 0 when every key is found, 1 otherwise (each missing key is listed).
"""
import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

# Function name -> index of the argument that is a key looked up with L(). The settings
# building blocks are only matched in files that use them (generic names such as row()).
KEY_FUNCTIONS = {"L": 0, "LWithArgs": 0}
SETTINGS_PARTS = {"group": 1, "row": 1, "toggleRow": 2}
# Wrappers that leave a literal's text as it stands.
LITERAL_WRAPPERS = {"QStringLiteral", "QLatin1String", "QLatin1StringView", "u8"}
SOURCE_EXTENSIONS = (".cpp", ".h")

TOKEN = re.compile(
    r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
  | (?P<char>'(?:[^'\\\n]|\\.)+')
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>::|->|[()\[\]{},;.])
  | (?P<other>\S)
    """,
    re.VERBOSE | re.DOTALL,
)


def tokens(text):
    """(kind, value, line) for the parts of C++ source that matter here; comments dropped."""
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind == "comment":
            continue
        yield kind, m.group(kind), text.count("\n", 0, m.start()) + 1


def decode_literal(lit):
    """The text of one C++ string literal (escapes resolved, bytes read as UTF-8)."""
    body = lit[lit.index('"') + 1 : -1]
    out = bytearray()
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, "0": 0, "\\": 92, '"': 34, "'": 39, "?": 63, "a": 7,
              "b": 8, "f": 12, "v": 11}
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9A-Fa-f]+", body[i + 2 :])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2 : i + 2 + n], 16)).encode("utf-8")
            i += 2 + n
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1 :])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out.append(simple[e])
            i += 2
    return out.decode("utf-8")


def literal_argument(arg):
    """The text of an argument made only of string literals (adjacent ones joined, optionally
    inside QStringLiteral() and the like); None for anything else."""
    while (len(arg) >= 3 and arg[0][0] == "ident" and arg[0][1] in LITERAL_WRAPPERS
           and arg[1][1] == "(" and arg[-1][1] == ")"):
        arg = arg[2:-1]
    if not arg or any(kind != "string" for kind, _, _ in arg):
        return None
    return "".join(decode_literal(value) for _, value, _ in arg)


def calls(toks, functions):
    """(key, line) for every call of a function in functions whose key argument is literal."""
    for i, (kind, value, line) in enumerate(toks):
        if kind != "ident" or value not in functions:
            continue
        if i + 1 >= len(toks) or toks[i + 1][1] != "(":
            continue
        # A member call (x.row(...), x->group(...)) is someone else's function.
        if i > 0 and toks[i - 1][1] in (".", "->"):
            continue
        args, current, depth = [], [], 0
        for tok in toks[i + 2 :]:
            v = tok[1]
            if v in "([{" and tok[0] == "punct":
                depth += 1
            elif v in ")]}" and tok[0] == "punct":
                if depth == 0:
                    break
                depth -= 1
            elif v == "," and depth == 0:
                args.append(current)
                current = []
                continue
            current.append(tok)
        args.append(current)
        index = functions[value]
        if index < len(args):
            key = literal_argument(args[index])
            if key is not None:
                yield key, line


def source_keys(app_dir):
    """{key: [file:line, ...]} over the application's non-test sources."""
    found = {}
    for root, _, files in os.walk(app_dir):
        for name in sorted(files):
            if not name.endswith(SOURCE_EXTENSIONS) or "_test" in name:
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            functions = dict(KEY_FUNCTIONS)
            if "SettingsParts" in text:
                functions.update(SETTINGS_PARTS)
            toks = list(tokens(text))
            for key, line in calls(toks, functions):
                where = "%s:%d" % (os.path.relpath(path, app_dir), line)
                found.setdefault(key, []).append(where)
    return found


def table_keys(path):
    """The source texts of a Qt Linguist table that have a translation."""
    keys = set()
    for message in ET.parse(path).getroot().iter("message"):
        translation = message.find("translation")
        if translation is None or not (translation.text or "").strip():
            continue
        if translation.get("type") in ("unfinished", "obsolete", "vanished"):
            continue
        keys.add(message.findtext("source"))
    return keys


# The parser must not pass by finding too little: a few shapes the sources use, checked first.
FIXTURE = r'''
  label->setText(L("Split over "
                   "two lines", n));  // L("in a comment")
  /* L("in a block comment") */
  row(card, QStringLiteral("Short ID"), field);
  model->row(QStringLiteral("not a label"), 1);
  L(key); L("a " + name); LWithArgs("Said \"%@\"", {x});
  toggleRow(card, "tlsEnabled", QStringLiteral("TLS"));
'''
FIXTURE_KEYS = {"Split over two lines", "Short ID", 'Said "%@"', "TLS"}


def self_check():
    functions = dict(KEY_FUNCTIONS, **SETTINGS_PARTS)
    got = {key for key, _ in calls(list(tokens(FIXTURE)), functions)}
    if got != FIXTURE_KEYS:
        print("key parser is broken: found %r, expected %r" % (sorted(got), sorted(FIXTURE_KEYS)))
        return False
    return True


IDENTIFIER_KEY = re.compile(r"^[A-Za-z0-9_]+(\.[A-Za-z0-9_]+)+$")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("app_dir")
    p.add_argument("--ru", default=os.path.join(here, "norvane_ru.ts"))
    p.add_argument("--en", default=os.path.join(here, "norvane_en.ts"))
    a = p.parse_args()

    if not self_check():
        return 1
    keys = source_keys(a.app_dir)
    if not keys:
        print("no L() keys found under %s" % a.app_dir)
        return 1
    ru, en = table_keys(a.ru), table_keys(a.en)
    missing = []
    for key, where in sorted(keys.items()):
        if key not in ru:
            missing.append(("ru", key, where))
        if IDENTIFIER_KEY.match(key) and key not in en:
            missing.append(("en", key, where))
    for table, key, where in missing:
        print("missing in %s: %r (%s)" % (table, key, ", ".join(where)))
    print("%d keys, %d missing" % (len(keys), len(missing)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
