#!/usr/bin/env bash
# Installs what is missing, builds quillgate and starts it in the foreground with the shipped
# quillgate.conf (or the configuration file given as the first argument), after saying where it
# listens and logs, as that configuration has it, and how to stop it.
# QUILLGATE_BUILD_JOBS limits the build's parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLGATE_TESTS=OFF
cmake --build "$build" --target quillgate -j "${QUILLGATE_BUILD_JOBS:-$(nproc)}"
config=${1:-quillgate.conf}

# The listener and today's log file of the configuration CONFIG, read as quillgate reads the
# usual forms (comments skipped, the first value of a key counts, listen_socket before
# listen_port, the log file relative to the working directory, one file a day).
python3 - "$config" <<'PY'
import datetime, os, re, sys
try:
    text = open(sys.argv[1], errors="replace").read()
except OSError as e:
    sys.exit(f"quillgate: cannot read {sys.argv[1]} ({e.strerror})")
text = re.sub(r'("(?:\\.|[^"\\])*")|/\*.*?\*/|#[^\n]*', lambda m: m.group(1) or " ", text,
              flags=re.S)
key = lambda name: rf'"?\b{name}"?\s*[=:]?\s*'
def first(*patterns):
    found = (re.search(p, text, re.S) for p in patterns)
    return next((m.group(1) for m in found if m), None)
socket = first(key("listen_socket") + r'"([^":]*)',
               key("listen_socket") + r"\{[^}]*?" + key("path") + r'"([^"]*)"')
port = first(key("listen_port") + r"(\d+)")
log = first(key("log") + r"\{[^}]*?" + key("file") + r'"([^"]*)"')
if socket:
    where = f"on the Unix-domain socket {socket}"
elif port and int(port) % 65536:
    where = f"on TCP port {int(port) % 65536} of every IPv4 address"
else:
    where = "on a free TCP port (no listen_port set; the log names it)"
print(f"Listening for LMTP {where} (from {sys.argv[1]}).")
if log:
    stem, ext = os.path.splitext(os.path.join(os.getcwd(), log))
    print(f"Log: {stem}_{datetime.date.today():%Y-%m-%d}{ext} (a new file each day).")
else:
    print(f"{sys.argv[1]} names no log file (log {{ file = ... }}).")
print("quillgate runs in the foreground: Ctrl-C stops it.")
PY
exec "$build/quillgate" "$config"
