#!/usr/bin/env bash
# Builds every program of the run corpus twice, each time in a fresh process,
# and fails when the two modules differ in any byte. Separate processes see
# different hash seeds and addresses, so an order that leaks from either into
# the output shows here.
#
#   reproducible.sh <ryn binary> <corpus dir> <stdlib dir>
set -uo pipefail
ryn=$1 corpus=$2
export RYN_STDLIB_PATH=$3 ASAN_OPTIONS=detect_leaks=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0 built=0
for program in "$corpus"/*.ryn; do
  name=$(basename "$program" .ryn)
  cp "$program" "$work/$name.ryn"
  (cd "$work" && "$ryn" build -o first.wasm "$name.ryn" >/dev/null 2>first.err)
  first=$?
  (cd "$work" && "$ryn" build -o second.wasm "$name.ryn" >/dev/null 2>second.err)
  second=$?
  if [[ $first != "$second" ]]; then
    echo "$name: one build failed and one did not"
    status=1
  elif [[ $first == 0 ]]; then
    built=$((built + 1))
    cmp -s "$work/first.wasm" "$work/second.wasm" || { echo "$name: the two modules differ"; status=1; }
  fi
  rm -f "$work"/*
done
echo "$built programs built twice"
[[ $built -gt 0 ]] || status=1
exit $status
