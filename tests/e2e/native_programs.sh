#!/usr/bin/env bash
# Prints the names of the run corpus's programs that a native target runs:
# neither waiting ("// WAITS:") nor marked wasm-only ("// NATIVE:"), nor
# listed for the target in native_pending.txt. One grep reads the whole
# corpus: every leg of the harness asks, and a process per program is most
# of the time.
#
#   native_programs.sh <corpus dir> <target>
set -euo pipefail
corpus=$1 target=$2
here=$(dirname "$0")
{ grep -L -e '^// WAITS: ' -e '^// NATIVE: ' "$corpus"/*.ryn || true; } |
  awk -v target="$target" -v pending="$here/native_pending.txt" '
    BEGIN { while ((getline line < pending) > 0) skip[line] = 1 }
    { name = $0; sub(/.*\//, "", name); sub(/\.ryn$/, "", name); if (!((target " " name) in skip)) print name }'
