#!/usr/bin/env bash
# Builds every program of the run corpus twice, each time in a fresh process,
# and fails when the two modules differ in any byte. Separate processes see
# different hash seeds and addresses, so an order that leaks from either into
# the output shows here. Each process builds the whole corpus, as the bins of
# one manifest: a process per program spent most of its time starting.
#
#   reproducible.sh <ryn binary> <corpus dir> <stdlib dir>
set -uo pipefail
ryn=$(realpath "$1") corpus=$(realpath "$2")
export RYN_STDLIB_PATH=$3
# A sanitizer report ends ryn with a status no outcome of the compiler has.
export ASAN_OPTIONS=detect_leaks=0:malloc_context_size=10:handle_sigill=1:exitcode=86 UBSAN_OPTIONS=halt_on_error=1:exitcode=86
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/corpus_manifest.sh" "$corpus" "$work" "$corpus"/*.ryn
status=0 built=0
for n in first second; do
  # 1 means some program did not build, which both builds must agree on.
  (cd "$work" && "$ryn" build -o "$n" >/dev/null 2>"$n.err")
  code=$?
  if [[ $code != 0 && $code != 1 ]]; then
    echo "the $n build ended with status $code:"
    grep -v '^wrote ' "$work/$n.err" | head -n 30 | sed 's/^/    /'
    status=1
  fi
done
for program in "$corpus"/*.ryn; do
  name=$(basename "$program" .ryn)
  first="$work/first/wasm/$name" second="$work/second/wasm/$name"
  if [[ -e $first && -e $second ]]; then
    built=$((built + 1))
    cmp -s "$first" "$second" || { echo "$name: the two modules differ"; status=1; }
  elif [[ -e $first || -e $second ]]; then
    echo "$name: one build failed and one did not"
    status=1
  fi
done
echo "$built programs built twice"
[[ $built -gt 0 ]] || status=1
exit $status
