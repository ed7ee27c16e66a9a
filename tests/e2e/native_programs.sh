#!/usr/bin/env bash
# Prints the names of the run corpus's programs that a native target runs:
# neither waiting ("// WAITS:") nor marked wasm-only ("// NATIVE:"), nor
# listed for the target in native_pending.txt.
#
#   native_programs.sh <corpus dir> <target>
set -euo pipefail
corpus=$1 target=$2
here=$(dirname "$0")
for program in "$corpus"/*.ryn; do
  name=$(basename "$program" .ryn)
  grep -q '^// WAITS: \|^// NATIVE: ' "$program" && continue
  grep -qx "$target $name" "$here/native_pending.txt" && continue
  echo "$name"
done
