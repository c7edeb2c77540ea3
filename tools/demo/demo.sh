#!/usr/bin/env bash
# The demo's entry point (`./run demo` calls it after building):
#   demo.sh BUILD_DIR [--out DIR] [--quick] [--no-plot]
# Runs the daemon of BUILD_DIR on virtual hardware through a scripted
# scenario; see demo.py for the details and README-section.md for what it
# shows.
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
[ $# -ge 1 ] || { echo "usage: demo.sh BUILD_DIR [--out DIR] [--quick] [--no-plot]" >&2; exit 2; }
# Debian's interpreter: python3-matplotlib is installed for it, not for any
# other python3 that may come first on PATH.
exec /usr/bin/python3 "$here/demo.py" "$@"
