#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""The documentation against what an installation ships.

  tests/docs_installed.py SOURCEDIR ROOT debian|build

Reads README.md, both manual pages (rendered with nroff) and the files of
dist/systemd, and checks, against the tree installed at ROOT:
  - every file path they name exists: with `debian` (the packages installed
    on this machine, ROOT /), the absolute paths; with `build` (cmake
    --install --prefix /usr into ROOT), the paths under the prefix
    (share/..., lib/...). Files that the administrator makes (settings,
    keys) and files of other programs are listed below, with the reason;
  - every listen address (and port) they give for the socket units and the
    example settings is the one in the installed unit or example, and each
    document still makes the claims this test knows of (a reworded claim
    fails here rather than going unchecked).
Prints "ok ..." or "FAIL ..." per check; exits 1 on any failure.
"""
import os
import re
import subprocess
import sys

src, root, mode = sys.argv[1], sys.argv[2], sys.argv[3]
assert mode in ("debian", "build"), mode
PROGRAMS = ("tarnel", "radidez")

# Where each installation puts the units and the example settings.
if mode == "debian":
    UNITS = "/lib/systemd/system"
    EXAMPLE = {p: f"/usr/share/doc/{p}/examples/{p}.default" for p in PROGRAMS}
else:
    UNITS = "/usr/lib/systemd/system"
    EXAMPLE = {p: f"/usr/share/doc/tarnel/examples/{p}.default" for p in PROGRAMS}

# Paths the documents name that no package ships, each with its reason.
NOT_SHIPPED = [
    (r"/etc/default/(tarnel|radidez)-(NAME|%i|ssh)", "settings the administrator copies from the example"),
    (r"/etc/tarnel(/.*)?", "the key directory and keys the administrator makes"),
    (r"/var/log/syslog", "the system logger's file (fail2ban's logpath for -f)"),
    (r"/dev/(log|urandom)", "the system log's socket and the kernel's random device"),
    (r"/tmp/stage", "a staging directory of the reader's choice (DESTDIR)"),
]

failed = False


def ok(msg):
    print("ok   " + msg)


def bad(msg):
    global failed
    failed = True
    print("FAIL " + msg)


def text_of(path):
    """A document as plain text, one paragraph a line."""
    if re.search(r"\.[18]$", path):
        env = dict(os.environ, LC_ALL="C")
        out = subprocess.run(["nroff", "-man", "-rLL=10000n", "-Tascii", path], env=env,
                             capture_output=True, text=True, check=True).stdout
        # Without the overstrikes and colours of bold and underlined words.
        return re.sub(r"\x1b\[[0-9;]*m", "", re.sub(r".\x08", "", out))
    with open(path) as f:
        s = f.read()
    if path.endswith(".md"):
        s = s.replace("`", "").replace("**", "")
        # Paragraphs (and list items) on one line.
        s = re.sub(r"\n(?![\n\-|#`]|\d+\.)", " ", s)
    return s


docs = [os.path.join(src, "README.md"), os.path.join(src, "dist/man/tarnel.1"),
        os.path.join(src, "dist/man/radidez.8")]
docs += sorted(os.path.join(src, "dist/systemd", f) for f in os.listdir(os.path.join(src, "dist/systemd")))
texts = {os.path.relpath(d, src): text_of(d) for d in docs}


def at_root(path):
    return os.path.join(root, path.lstrip("/"))


# ---- file paths ----
ABSOLUTE = r"(?<![\w.~/$}-])(/(?:etc|usr|lib|var|run|dev|tmp|srv|opt)(?:/[\w.@%+-]+)+/?)"
UNDER_PREFIX = r"(?<![\w.~/$}-])((?:share|lib|bin|sbin)/[\w.@%+/-]+)"
named = {}
for doc, text in texts.items():
    for pattern, kind in ((ABSOLUTE, "debian"), (UNDER_PREFIX, "build")):
        for m in re.finditer(pattern, text):
            path = re.sub(r"[.,:;)]+$", "", m.group(1))
            named.setdefault((kind, path), set()).add(doc)
checked = 0
for (kind, path), where in sorted(named.items()):
    if kind != mode:
        continue
    why = next((r for p, r in NOT_SHIPPED if re.fullmatch(p, path.rstrip("/"))), None)
    if why:
        print(f"     {path}: not shipped ({why})")
        continue
    full = path if kind == "debian" else "/usr/" + path
    for p in PROGRAMS if "PACKAGE" in full else (None,):
        f = full.replace("PACKAGE", p) if p else full
        checked += 1
        there = os.path.isdir(at_root(f)) if f.endswith("/") else os.path.exists(at_root(f))
        if there:
            ok(f"{f} ({', '.join(sorted(where))})")
        else:
            bad(f"{f} named in {', '.join(sorted(where))} is not installed")
if checked == 0:
    bad("no installed path found in the documents")

# ---- listen addresses ----
def settings(path):
    vals = {}
    with open(at_root(path)) as f:
        for line in f:
            m = re.match(r"([A-Z_]+)=(.*)", line.strip())
            if m:
                vals[m.group(1)] = m.group(2)
    return vals


def listen_stream(path):
    with open(at_root(path)) as f:
        found = re.findall(r"^ListenStream=(\S+)$", f.read(), re.M)
    return found


shipped_socket = {}
shipped_listen = {}
for p in PROGRAMS:
    try:
        streams = listen_stream(f"{UNITS}/{p}@.socket")
        ex = settings(EXAMPLE[p])
    except OSError as e:
        bad(f"{p}: {e}")
        continue
    if len(streams) != 1:
        bad(f"{UNITS}/{p}@.socket: ListenStream {streams}, one expected")
        continue
    shipped_socket[p] = streams[0]
    shipped_listen[p] = ex.get("LISTEN", "")
    # The socket takes the example's address and port, as the documents say.
    want = f"{ex.get('LISTEN')}:{ex.get('PORT')}"
    if streams[0] == want:
        ok(f"{p}@.socket listens where {p}.default does: {want}")
    else:
        bad(f"{p}@.socket listens on {streams[0]}, {p}.default on {want}")

ADDR = r"(\d+\.\d+\.\d+\.\d+|\[[0-9a-fA-F:]+\]|::)"
# Each claim: a pattern (its groups: program, address[, port]), and the
# documents that must make it for each program.
claims = [
    ("socket", rf"\b(tarnel|radidez)@\.socket listens on {ADDR}:(\d+)",
     {"README.md": PROGRAMS, "dist/man/tarnel.1": ("tarnel",), "dist/man/radidez.8": ("radidez",)}),
    ("example", rf"\b(tarnel|radidez)'s example listens on {ADDR}\b", {"README.md": PROGRAMS}),
    ("example", rf"(?:the example has) {ADDR}\b",
     {"dist/man/tarnel.1": ("tarnel",), "dist/man/radidez.8": ("radidez",)}),
    ("example", rf"^#\s+LISTEN={ADDR}\s",
     {"dist/systemd/tarnel@.service.in": ("tarnel",), "dist/systemd/radidez@.service.in": ("radidez",)}),
]
for what, pattern, required in claims:
    for doc, programs in required.items():
        found = set()
        for m in re.finditer(pattern, texts[doc], re.M):
            groups = m.groups()
            if len(groups) == 1:  # the document's own program
                prog, said = programs[0], groups[0]
            else:
                prog, said = groups[0], ":".join(groups[1:])
            found.add(prog)
            shipped = shipped_socket.get(prog) if what == "socket" else shipped_listen.get(prog)
            if said == shipped:
                ok(f"{doc}: {prog}'s {what} on {said}")
            else:
                bad(f"{doc} says {prog}'s {what} listens on {said}; the installed one on {shipped}")
        for prog in programs:
            if prog not in found:
                bad(f"{doc}: no claim of {prog}'s {what} address found ({pattern}): reworded?")

sys.exit(1 if failed else 0)
