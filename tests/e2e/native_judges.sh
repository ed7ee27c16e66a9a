#!/usr/bin/env bash
# Outside judges on the x86-64 and AArch64 executables of the run corpus: every program
# the native target runs (those not listed in native_pending.txt) is built
# twice as an executable and twice as a listing, and
#   - the two executables and the two listings are byte-identical;
#   - objdump -d -M intel decodes every instruction (no "(bad)");
#   - readelf -lW shows a non-executable stack and no text relocations;
#   - valgrind runs the executable without an error (a read of a dead frame
#     or past a global shows up there).
# A missing tool fails: the judges are the point of the test.
#
#   native_judges.sh <ryn binary> <corpus dir> <stdlib dir>
set -uo pipefail
ryn=$1 corpus=$2
export RYN_STDLIB_PATH=$3 ASAN_OPTIONS=detect_leaks=0
target=x86-64-linux
pending="$(dirname "$0")/native_pending.txt"
for tool in objdump readelf cc valgrind; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (scripts/setup installs it)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0 judged=0

for program in "$corpus"/*.ryn; do
  name=$(basename "$program" .ryn)
  grep -q '^// WAITS: \|^// NATIVE: ' "$program" && continue
  grep -qx "$target $name" "$pending" && continue
  rm -rf "$work/prog" && mkdir "$work/prog"
  cp "$program" "$work/prog/"
  [[ -d "$corpus/$name" ]] && cp -r "$corpus/$name" "$work/prog/"
  fail() { echo "$name: $1"; status=1; }
  (
    cd "$work/prog" || exit 1
    for n in 1 2; do
      "$ryn" build --target "$target" -o "exe$n" "$name.ryn" >/dev/null 2>"err$n" || exit 1
      "$ryn" build --target "$target" --emit asm -o "asm$n.s" "$name.ryn" >/dev/null 2>>"err$n" || exit 1
    done
  ) || { fail "build failed: $(cat "$work/prog/err1" "$work/prog/err2" 2>/dev/null | head -3)"; continue; }
  cmp -s "$work/prog/exe1" "$work/prog/exe2" || fail "two builds of the executable differ"
  cmp -s "$work/prog/asm1.s" "$work/prog/asm2.s" || fail "two listings differ"
  dis=$(objdump -d -M intel "$work/prog/exe1") || fail "objdump failed"
  grep -q '(bad)' <<<"$dis" && fail "objdump finds undecodable bytes: $(grep -m1 '(bad)' <<<"$dis")"
  segments=$(readelf -lW "$work/prog/exe1") || fail "readelf failed"
  grep -q TEXTREL <<<"$segments" && fail "text relocations"
  grep GNU_STACK <<<"$segments" | grep -q ' RW ' || fail "the stack is not RW only: $(grep GNU_STACK <<<"$segments")"
  # Quiet, valgrind writes only its findings, each line "==<pid>== ...";
  # the program's own status may be anything.
  (cd "$work/prog" && timeout 120 valgrind -q --error-exitcode=9 ./exe1 >/dev/null 2>"$work/prog/vg") </dev/null
  grep -qE '^==[0-9]+==' "$work/prog/vg" && fail "valgrind: $(grep -m3 -E '^==[0-9]+==' "$work/prog/vg")"
  judged=$((judged + 1))
done
echo "$target: $judged executables judged"
[[ $judged -gt 0 ]] || status=1

# The same judges on the AArch64 executables, with the cross tools; the
# objects themselves are judged by the back end's tests.
target=arm64-linux judged=0
for tool in aarch64-linux-gnu-objdump aarch64-linux-gnu-readelf aarch64-linux-gnu-gcc; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (scripts/setup installs it)"; exit 1; }
done
for program in "$corpus"/*.ryn; do
  name=$(basename "$program" .ryn)
  grep -q '^// WAITS: \|^// NATIVE: ' "$program" && continue
  grep -qx "$target $name" "$pending" && continue
  rm -rf "$work/prog" && mkdir "$work/prog"
  cp "$program" "$work/prog/"
  [[ -d "$corpus/$name" ]] && cp -r "$corpus/$name" "$work/prog/"
  fail() { echo "$target $name: $1"; status=1; }
  (
    cd "$work/prog" || exit 1
    for n in 1 2; do
      "$ryn" build --target "$target" -o "exe$n" "$name.ryn" >/dev/null 2>"err$n" || exit 1
      "$ryn" build --target "$target" --emit asm -o "asm$n.s" "$name.ryn" >/dev/null 2>>"err$n" || exit 1
    done
  ) || { fail "build failed: $(cat "$work/prog/err1" "$work/prog/err2" 2>/dev/null | head -3)"; continue; }
  cmp -s "$work/prog/exe1" "$work/prog/exe2" || fail "two builds of the executable differ"
  cmp -s "$work/prog/asm1.s" "$work/prog/asm2.s" || fail "two listings differ"
  # The C library pads with zero words, which decode as udf; the program's
  # own functions are those of the listing.
  dis=$(aarch64-linux-gnu-objdump -d "$work/prog/exe1") || fail "objdump failed"
  for fn in $(sed -n 's/^\t\.type \([^,]*\), %function$/\1/p' "$work/prog/asm1.s"); do
    body=$(awk -v f="<$fn>:" '$2 == f {on=1; next} on && /^$/ {exit} on' <<<"$dis")
    grep -qE 'udf|<unknown>|\.inst' <<<"$body" && fail "objdump finds an undefined instruction in $fn"
  done
  segments=$(aarch64-linux-gnu-readelf -a -W "$work/prog/exe1" 2>&1) || fail "readelf failed"
  grep -q TEXTREL <<<"$segments" && fail "text relocations"
  grep GNU_STACK <<<"$segments" | grep -q ' RW ' || fail "the stack is not RW only: $(grep GNU_STACK <<<"$segments")"
  judged=$((judged + 1))
done
echo "$target: $judged executables judged"
[[ $judged -gt 0 ]] || status=1
exit $status
