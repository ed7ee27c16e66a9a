#!/usr/bin/env bash
# Checks every .ryn file the tests hold through the `ryn` binary, which the
# test build makes with the address and undefined-behaviour sanitizers, so
# that a memory error any of them reaches fails the tests even where no
# expectation looks at the output: every .ryn file of the tests and of
# examples/ is checked with `ryn check` from its own directory, and must end
# with a status of 0, 1 or 2 (checked, reported, or refused as no entry of its
# package), never a crash or a sanitizer report. The programs of tests/e2e
# are left out: the e2e cases are run by their own runner, which compares all
# they print, and the run corpus by differential.sh, which runs it through
# the same binary and compares status, output and errors.
#
#   corpora.sh <ryn binary> <source dir> <stdlib dir>
set -uo pipefail
ryn=$1 root=$2
export RYN_STDLIB_PATH=$3
# A sanitizer report ends the process with its own status, which no outcome
# of the compiler shares.
export ASAN_OPTIONS=detect_leaks=0:malloc_context_size=10:handle_sigill=1:exitcode=86 UBSAN_OPTIONS=halt_on_error=1:exitcode=86
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0 checked=0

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
done < <(find "$root/tests" "$root/examples" -name "*.ryn" -not -path "$root/tests/e2e/*" -print0 | sort -z)

echo "$checked files checked"
[[ $checked -gt 0 ]] || status=1
exit $status
