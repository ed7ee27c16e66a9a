#!/usr/bin/env bash
# Runs every program the tests hold through the `ryn` binary, which the test
# build makes with the address and undefined-behaviour sanitizers, so that a
# memory error any of them reaches fails the tests even where no expectation
# looks at the output:
#   - each program of the run corpus is run with `ryn run` and must end with
#     the status and output its comment lines state (// EXIT:, // STDOUT:,
#     // STDERR:; a program that // WAITS: is only run);
#   - every .ryn file of the other tests and of examples/ is checked with
#     `ryn check` from its own directory (the e2e cases are run by their own
#     runner, which compares all they print), and must end with a status of 0, 1
#     or 2 (checked, reported, or refused as no entry of its package), never
#     a crash or a sanitizer report.
#
#   corpora.sh <ryn binary> <source dir> <stdlib dir> run|check
set -uo pipefail
ryn=$1 root=$2 part=$4
export RYN_STDLIB_PATH=$3
# A sanitizer report ends the process with its own status, which no outcome
# of the compiler shares.
export ASAN_OPTIONS=detect_leaks=0:exitcode=86 UBSAN_OPTIONS=halt_on_error=1:exitcode=86
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0 ran=0 checked=0

# Fails the case when its error output holds a sanitizer report or the
# status is one no outcome of the compiler has.
judge() {
  local name=$1 code=$2 err=$3
  if grep -q -e 'Sanitizer' -e 'runtime error:' "$err" || [[ $code == 86 || $code -ge 128 ]]; then
    echo "$name: status $code"
    head -n 30 "$err"
    status=1
    return 1
  fi
  return 0
}

# Comment lines "// KEY: text" of a program, one per line.
field() { sed -n "s|^// $1: \?||p" "$2"; }

corpus=$root/tests/e2e/run
[[ $part == run ]] && for program in "$corpus"/*.ryn; do
  name=$(basename "$program" .ryn)
  rm -rf "${work:?}"/*
  cp "$program" "$work/"
  [[ -d $corpus/$name ]] && cp -r "$corpus/$name" "$work/"
  (cd "$work" && "$ryn" run "$name.ryn" >"$work/out" 2>"$work/err")
  code=$?
  judge "run $name" "$code" "$work/err" || continue
  ran=$((ran + 1))
  [[ -n $(field WAITS "$program") ]] && continue
  want=$(field EXIT "$program")
  want=${want:-0}
  if [[ $code != "$want" ]] || ! diff -q <(field STDOUT "$program") "$work/out" >/dev/null ||
     ! diff -q <(field STDERR "$program") "$work/err" >/dev/null; then
    echo "run $name: status $code (want $want)"
    diff <(field STDOUT "$program") "$work/out" | head -n 10
    diff <(field STDERR "$program") "$work/err" | head -n 10
    status=1
  fi
done

while IFS= read -r -d '' file; do
  dir=$(dirname "$file")
  (cd "$dir" && "$ryn" check "$(basename "$file")" >/dev/null 2>"$work/err")
  code=$?
  if [[ $code != 0 && $code != 1 && $code != 2 ]]; then
    echo "check ${file#"$root"/}: status $code"
    head -n 30 "$work/err"
    status=1
    continue
  fi
  judge "check ${file#"$root"/}" "$code" "$work/err" && checked=$((checked + 1))
done < <([[ $part == check ]] &&
         find "$root/tests" "$root/examples" -name "*.ryn" -not -path "$root/tests/e2e/*" -print0 | sort -z)

echo "$ran programs run, $checked files checked"
[[ $ran -gt 0 || $checked -gt 0 ]] || status=1
exit $status
