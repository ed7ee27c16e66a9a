#!/usr/bin/env bash
# Outside judges on the objects and executables a native target makes from
# the run corpus: every program the target runs (those not listed for it in
# native_pending.txt) is built twice as an executable and twice as a
# listing (each time all programs in one process, as the bins of one
# manifest), and
#   - the differential harness (differential.sh) runs the executables of the
#     first build and holds each to its program's expected lines, so the
#     corpus is not built once more for it;
#   - a build that crashes, hangs or has a sanitizer report fails;
#   - the two objects, the two listings and the arguments ryn links each
#     object with are byte-identical, and so are the two executables of the
#     first program (the second build links only that one: the same object
#     linked with the same arguments makes the same executable, and linking,
#     above all the static AArch64 one, is most of a build's time);
#   - objdump decodes every instruction of the program's functions (the
#     labels of the listing's text, found by their symbols in the
#     executable);
#   - readelf -lW shows a non-executable stack and no text relocations.
# On x86-64 also, per object (the one ryn hands the C compiler, taken by a
# stand-in compiler that then runs the real one):
#   - objdump's disassembly of the text equals the listing assembled by `as`,
#     instruction for instruction (jumps by the instruction they reach,
#     relocated operands by their symbol);
#   - readelf -a -W shows only PLT32 (addend -4) and PC32 relocations
#     (addend -4, or -5 where an immediate byte follows the displacement) in
#     the text and only R_X86_64_64 (addend 0) elsewhere, and each text
#     addend reaches from its field to the end of its instruction (objdump's
#     disassembly marks any other); `main` as the one global
#     definition, and the GNU-stack note;
#   - lld links it with -z text --fatal-warnings;
#   - valgrind runs the executable without an error (a read of a dead frame
#     or past a global shows up there);
#   - the programs that run into the stack give the same outcome under a
#     64 KiB stack limit.
# On AArch64, per object:
#   - objdump -d -r decodes every word (no udf, no unknown word) and shows
#     only the relocation kinds the back end makes (CALL26, ADR_PREL_PG_HI21,
#     ADD_ABS_LO12_NC, ABS64);
#   - readelf -a -W reads it without a warning or an error, as AArch64;
#   - the listing assembled by `as` has a text section of the object's size
#     (the executable shows the static link succeeded).
# The four builds run side by side,
# then the programs are judged in parallel.
# A missing tool fails: the judges are the point of the test.
#
# The first build of the executables is the target's debug build of the
# corpus, which the build-flag legs (passes.sh --base-built) compare their
# objects with: with --build-only <dir> only that build is made, into <dir>
# (with the sources it is built from and its status); with --built <dir> it
# is taken from there instead of being made again.
#
#   native_judges.sh <ryn binary> <corpus dir> <stdlib dir> <target> [--build-only|--built <dir>]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/expected.sh"
corpus_args "$@"
shared_mode=${5:-} shared=
if [[ -n $shared_mode ]]; then
  [[ $shared_mode == --build-only || $shared_mode == --built ]] && [[ -n ${6:-} ]] ||
    { echo "FAILED: unknown arguments: ${*:5}"; exit 1; }
  shared=$6
fi
case $target in
  x86-64-linux) tools=(objdump readelf cc as ld.lld valgrind) cc=cc prefix= ;;
  arm64-linux) tools=(aarch64-linux-gnu-objdump aarch64-linux-gnu-nm aarch64-linux-gnu-readelf
                      aarch64-linux-gnu-as aarch64-linux-gnu-gcc)
               cc=aarch64-linux-gnu-gcc prefix=aarch64-linux-gnu- ;;
  *) echo "FAILED: no judges for $target"; exit 1 ;;
esac
need_tools "${tools[@]}"
if [[ $shared_mode == --build-only ]]; then
  # The build stays for the legs that share it.
  rm -rf "$shared" && mkdir -p "$shared" && work=$(cd "$shared" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# The stand-in C compiler: keeps a copy of the object beside the executable
# ("<output>.o") and its arguments, the directories of the object and of
# the output dropped ("<output>.args"); then links as asked, with $JUDGE_LLD
# set by lld on one thread with -z text and warnings fatal (leaving
# "<output>.lld" when that link succeeds), except that with $JUDGE_LINK_ONLY
# set it links only the program of that name and leaves an empty output for
# the others. One link per program, not a second one for lld: links are
# most of this test's time, and the release and pass legs link with the
# default linker.
mkdir "$work/bin"
stand_in_cc "$work/bin/$cc" "$cc" <<'EOF'
if [ -n "$object" ] && [ -n "$output" ]; then
  cp "$object" "$output.o"
  for arg; do
    case $arg in "$object" | "$output") arg=${arg##*/} ;; esac
    printf '%s\n' "$arg"
  done >"$output.args"
  if [ -n "${JUDGE_LINK_ONLY:-}" ] && [ "${output##*/}" != "$JUDGE_LINK_ONLY" ]; then
    : >"$output"
    exit 0
  fi
fi
if [ -n "${JUDGE_LLD:-}" ]; then
  "$real" "$@" -fuse-ld=lld -Wl,--threads=1 -Wl,-z,text -Wl,--fatal-warnings || exit 1
  [ -z "$output" ] || : >"$output.lld"
  exit 0
fi
exec "$real" "$@"
EOF

corpus_source "$work/src"
# The one program the second build of the executables links.
linked=${programs[0]}
# The two builds of the executables and of the listings, side by side; each
# leaves its status in <build>.status.
(
  cd "$work/src" || exit 1
  export PATH="$work/bin:$PATH"
  lld=$([[ $target == x86-64-linux ]] && echo 1)
  build() {
    local out=$1
    shift
    timeout 900 "$ryn" build --target "$target" "$@" -o "$(output_path "$work/$out" "$target" "${programs[@]}")" \
      >/dev/null 2>"$work/$out.err"
    echo $? >"$work/$out.status"
  }
  if [[ $shared_mode == --build-only ]]; then
    JUDGE_LLD=$lld build exe1
    exit
  fi
  [[ $shared_mode == --built ]] || JUDGE_LLD=$lld build exe1 &
  JUDGE_LLD=$lld JUDGE_LINK_ONLY=$linked build exe2 &
  build asm1 --emit asm &
  build asm2 --emit asm &
  wait
)
status=0
builds=(exe1 exe2 asm1 asm2)
if [[ $shared_mode == --build-only ]]; then
  builds=(exe1)
elif [[ $shared_mode == --built ]]; then
  [[ -f $shared/exe1.status ]] || { echo "$target: no debug build in $shared"; exit 1; }
  ln -s "$(cd "$shared" && pwd)/exe1" "$work/exe1"
  cp "$shared/exe1.status" "$shared/exe1.err" "$work/"
fi
for out in "${builds[@]}"; do
  code=$(cat "$work/$out.status")
  [[ $code == 0 ]] && continue
  echo "$target: the build $out ended with status $code:"
  grep -v '^wrote ' "$work/$out.err" | head -n 20 | sed 's/^/    /'
  # A program that does not build shows as "not built" below; a crash, hang
  # or sanitizer report of the build fails whatever else passes.
  if grep -q -e 'Sanitizer' -e 'runtime error:' "$work/$out.err" || [[ $code == 86 || $code == 124 || $code -ge 128 ]]; then
    status=1
  fi
done
[[ $shared_mode == --build-only ]] && exit $status

# The differential harness on the first build, beside the judges.
DIFFERENTIAL_BUILT="$work/exe1" DIFFERENTIAL_SRC="$work/src" \
  bash "$here/differential.sh" "$ryn" "$corpus" "$RYN_STDLIB_PATH" "$target" >"$work/differential" 2>&1 &
differential=$!

# Judges one program; prints one line per finding, and a line "judged" when
# it got as far as judging.
judge() {
  local name=$1
  local exe1="$work/exe1/$target/$name" exe2="$work/exe2/$target/$name"
  local asm1="$work/asm1/$target/$name" asm2="$work/asm2/$target/$name"
  fail() { echo "$target $name: $1"; }
  [[ -e $exe1 && -e $exe2 && -e $asm1 && -e $asm2 ]] || { fail "not built"; return; }
  mkdir "$work/judge/$name" && cd "$work/judge/$name" || return
  cmp -s "$exe1.o" "$exe2.o" || fail "two builds of the object differ"
  cmp -s "$exe1.args" "$exe2.args" || fail "two builds link with other arguments"
  if [[ $name == "$linked" ]]; then
    cmp -s "$exe1" "$exe2" || fail "two builds of the executable differ"
  fi
  cmp -s "$asm1" "$asm2" || fail "two listings differ"
  local segments
  segments=$("${prefix}readelf" -lW "$exe1") || fail "readelf -lW failed"
  grep -q TEXTREL <<<"$segments" && fail "text relocations"
  grep GNU_STACK <<<"$segments" | grep -q ' RW ' || fail "the stack is not RW only: $(grep GNU_STACK <<<"$segments")"
  if [[ $target == x86-64-linux ]]; then
    judge_x64_object "$exe1.o" "$exe1.lld" "$asm1"
    # Quiet, valgrind writes only its findings, each line "==<pid>== ...";
    # the program's own status may be anything, but a run that timed out or
    # that valgrind could not start judged nothing. No debugger server and
    # no inlined frames in reports: they only slow its start and change no
    # finding.
    local vs=0
    (cd "$work/src" && timeout 120 valgrind -q --error-exitcode=9 --vgdb=no --read-inline-info=no "$exe1" \
      >/dev/null 2>"$work/judge/$name/vg" </dev/null) || vs=$?
    grep -qE '^==[0-9]+==' vg && fail "valgrind: $(grep -m3 -E '^==[0-9]+==' vg)"
    [[ $vs == 124 ]] && fail "valgrind: timed out after 120 s"
    [[ $vs == 125 || $vs == 126 || $vs == 127 ]] && fail "valgrind could not run (status $vs): $(head -1 vg)"
    small_stack "$exe1"
  else
    judge_arm64_object "$exe1.o" "$asm1"
    judge_arm64_functions "$exe1" "$asm1"
  fi
  echo judged
}

# Judges an AArch64 object and its listing.
judge_arm64_object() {
  local object=$1 listing=$2 found
  if "${prefix}objdump" -d -r "$object" >obj-dis.txt; then
    found=$(awk '/udf|<unknown>|\.inst/ { print "objdump finds an undefined word: " $0; exit }
      /R_AARCH64_/ && !/R_AARCH64_(CALL26|ADR_PREL_PG_HI21|ADD_ABS_LO12_NC|ABS64)/ {
        print "unexpected relocation: " $0; exit }' obj-dis.txt)
    [[ -z $found ]] || fail "$found"
  else
    fail "objdump -d -r failed on the object"
  fi
  if "${prefix}readelf" -a -W "$object" >obj-elf.txt 2>&1; then
    grep -qE 'Warning|Error' obj-elf.txt && fail "readelf: $(grep -m1 -E 'Warning|Error' obj-elf.txt)"
    grep -q AArch64 obj-elf.txt || fail "readelf does not read the object as AArch64"
  else
    fail "readelf -a failed: $(head -1 obj-elf.txt)"
  fi
  if ! "${prefix}as" -o listed.o "$listing" 2>as.err; then
    fail "the listing does not assemble: $(grep -m2 -v 'Assembler messages' as.err)"
    return
  fi
  # The size column of the .text section header (readelf -a shows the
  # headers as -S does).
  local size_awk='{ sub(/^.*\]/, "") } $1 == ".text" { print $5; f = 1; exit } END { if (!f) print "none" }'
  local object_size listed_size
  object_size=$(awk "$size_awk" obj-elf.txt)
  listed_size=$("${prefix}readelf" -S -W listed.o | awk "$size_awk")
  [[ $object_size == "$listed_size" ]] ||
    fail "the listing assembles to a text of size $listed_size, the object's is $object_size"
}

# The program's own functions, the labels of the listing's text, lie side by
# side in the executable (the one object's text); only their range is
# disassembled, so the C library around them (which pads with zero words,
# decoded as udf) is neither judged nor decoded, and each of them must show
# instructions and no undefined one.
judge_arm64_functions() {
  local exe=$1 listing=$2 range found
  awk '/^\.section/ {exit} /^[^ \t.\/][^:]*:$/ {print substr($0, 1, length($0) - 1)}' "$listing" >fns.txt
  "${prefix}nm" -S -t d "$exe" >syms.txt || { fail "nm failed"; return; }
  range=$(awk 'NR == FNR {want[$1] = 1; n++; next}
    NF == 4 && ($4 in want) && !($4 in seen) {
      seen[$4] = 1; lo = $1 + 0; hi = lo + $2
      if (!m || lo < start) start = lo
      if (!m || hi > end) end = hi
      m++
    }
    END { if (m == n && n > 0) printf "%.0f %.0f", start, end; else printf "missing %d of %d", n - m, n }' fns.txt syms.txt)
  if [[ $range == missing* ]]; then
    fail "the executable's symbols lack functions of the listing ($range)"
    return
  fi
  "${prefix}objdump" -d --start-address="${range% *}" --stop-address="${range#* }" "$exe" >dis.txt ||
    { fail "objdump failed"; return; }
  found=$(awk 'NR == FNR {want[$1] = 1; next}
    /^[0-9a-f]+ <.*>:$/ { fn = $2; sub(/^</, "", fn); sub(/>:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ {
      count[fn]++
      if ($0 ~ /udf|<unknown>|\.inst/) bad[fn]++
    }
    END {
      for (f in want) if (!count[f]) print "objdump decodes no instruction of " f
      for (f in bad) print "objdump finds " bad[f] " undefined instructions in " f
    }' fns.txt dis.txt | sort)
  [[ -z $found ]] || fail "$found"
}

# The programs that run into the stack give the same status and output
# under a 64 KiB stack limit as under the default one: the stack limit the
# code computes leaves room below it for the C library and the report (a
# panic, not a fault), yet not so much that every call overflows.
small_stack_programs=" fib deep_nesting stack_array stack_overflow_frames stack_large_frame stack_large_main "
small_stack() {
  local exe=$1 s1=0 s2=0
  [[ $small_stack_programs == *" $name "* ]] || return
  (cd "$work/src" && timeout 60 "$exe" >"$work/judge/$name/big" 2>&1 </dev/null) || s1=$?
  (cd "$work/src" && ulimit -s 64 && timeout 60 "$exe" >"$work/judge/$name/small" 2>&1 </dev/null) || s2=$?
  [[ $s1 == "$s2" ]] && cmp -s "$work/judge/$name/big" "$work/judge/$name/small" ||
    fail "under a 64 KiB stack: status $s2 (not $s1), output $(head -c 200 "$work/judge/$name/small")"
}

# Judges an x86-64 object, its link by lld and its listing.
judge_x64_object() {
  local object=$1 lld=$2 listing=$3
  [[ -e $lld ]] || fail "lld -z text --fatal-warnings did not link the object"
  objdump -d -r -M intel "$object" >dis.txt || fail "objdump failed"
  grep -q '(bad)' dis.txt && fail "objdump finds undecodable bytes: $(grep -m1 '(bad)' dis.txt)"
  readelf -a -W "$object" >elf.txt 2>&1 || fail "readelf -a failed"
  grep -qE 'Warning|Error' elf.txt && fail "readelf: $(grep -m1 -E 'Warning|Error' elf.txt)"
  grep -q '\] \.note\.GNU-stack ' elf.txt || fail "no GNU-stack note"
  local found
  found=$(awk "$elf_awk" elf.txt)
  [[ -z $found ]] || fail "$found"
  # GNU as reads some names as keywords (a function "word") and the local
  # labels restart in every function: symbols get a prefix, which the
  # comparison drops again, and labels the function's number.
  awk "$listing_awk" "$listing" >listed.s
  if ! as -o listed.o listed.s 2>as.err; then
    fail "the listing does not assemble: $(grep -m2 -v 'Assembler messages' as.err)"
    return
  fi
  objdump -d -r -M intel listed.o | awk -v strip=1 "$insns_awk" >listed.txt
  awk "$insns_awk" dis.txt >object.txt
  cmp -s object.txt listed.txt ||
    fail "objdump and the listing differ (< object, > listing):
$(diff object.txt listed.txt | head -6 | sed 's/^/    /')"
}

# readelf -a -W of an object: a line per relocation of an unexpected kind or
# addend, and per global definition other than main.
elf_awk='
/^Relocation section / { sec = $3; gsub(/\047/, "", sec); next }
/^Symbol table / { sec = "symtab"; next }
/^[0-9a-f]+ +[0-9a-f]+ R_X86_64_/ {
  addend = $(NF - 1) " " $NF
  if (sec == ".rela.text") ok = ($3 == "R_X86_64_PC32" && (addend == "- 4" || addend == "- 5")) || ($3 == "R_X86_64_PLT32" && addend == "- 4")
  else ok = $3 == "R_X86_64_64" && addend == "+ 0"
  if (!ok) print "unexpected relocation in " sec ": " $0
  next
}
sec == "symtab" && $1 ~ /^[0-9]+:$/ && ($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" {
  if ($8 == "main") main = 1; else print "global definition other than main: " $0
}
END { if (!main) print "main is not a global definition" }'

# The listing as GNU as takes it: "%J%" before every symbol, each "@" in
# a symbol as "_at_" (as the object writes it), local labels numbered by
# function, operand sizes as "<size> ptr".
listing_awk='
/^[^ .][^:]*:$/ { f++; gsub(/@/, "_at_"); print "\"%J%" substr($0, 1, length($0) - 1) "\":"; next }
{
  if ($1 == "call" || $0 ~ /\[rip\+/) gsub(/@/, "_at_")
  gsub(/\.L[0-9]+/, "&_" f)
  gsub(/(byte|word|dword|qword) \[/, "& ")
  gsub(/ \[ /, " ptr [")
  if ($1 == "call" && NF == 2 && $2 !~ /^r([a-z][a-z]|[0-9]+)$/) $0 = "    call \"%J%" $2 "\""
  if (match($0, /\[rip\+[^]]+\]/)) {
    $0 = substr($0, 1, RSTART + 4) "\"%J%" substr($0, RSTART + 5, RLENGTH - 6) "\"]" substr($0, RSTART + RLENGTH)
  }
  print
}'

# One line per instruction of an objdump -d -r -M intel disassembly:
# "<function> <mnemonic> <operands>", with jump targets as the number of the
# instruction they reach and relocated operands by their symbol. With
# strip=1, the prefix of the listing's symbols goes. A PC-relative
# relocation whose addend does not reach from its field to the end of its
# instruction shows as "<symbol> (wrong addend)".
insns_awk='
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
function hex(s,  v, k) {
  v = 0; s = tolower(s); sub(/^0x/, "", s)
  for (k = 1; k <= length(s); k++) v = v * 16 + index("0123456789abcdef", substr(s, k, 1)) - 1
  return v
}
strip { gsub(/%J%/, "") }
/^[0-9a-f]+ <.*>:$/ { fn = $2; sub(/^</, "", fn); sub(/>:$/, "", fn); next }
/^\t\t\t[0-9a-f]+: R_X86_64_/ {
  split($0, r, "\t"); s = r[5]; add = 0
  if (match(s, /[-+]0x[0-9a-f]+$/)) { add = hex(substr(s, RSTART + 1)); if (substr(s, RSTART, 1) == "-") add = -add }
  sub(/[-+]0x[0-9a-f]+$/, "", s); rel[n] = s
  split(r[4], o, ":"); split(o[2], ty, " ")
  if (ty[1] == "R_X86_64_PC32" || ty[1] == "R_X86_64_PLT32") { relAt[n] = hex(trim(o[1])); relAdd[n] = add }
  next
}
/^ *[0-9a-f]+:\t/ {
  split($0, f, "\t"); nb = split(trim(f[2]), bytes, " ")
  if (trim(f[3]) == "") { size[n] += nb; next }
  a = trim(f[1]); sub(/:$/, "", a)
  n++; at[a] = n; text[n] = f[3]; owner[n] = fn; start[n] = hex(a); size[n] = nb; next
}
END {
  for (i in relAt) if (relAdd[i] != relAt[i] - (start[i] + size[i])) rel[i] = rel[i] " (wrong addend)"
  for (i = 1; i <= n; i++) {
    t = text[i]; note = ""
    if (match(t, /#.*$/)) { note = trim(substr(t, RSTART + 1)); t = substr(t, 1, RSTART - 1) }
    t = trim(t); m = t; ops = ""
    if (match(t, / +/)) { m = substr(t, 1, RSTART - 1); ops = substr(t, RSTART + RLENGTH) }
    if (m == "movabs") m = "mov"
    if (m == "rep") { m = "rep " substr(ops, 1, 4) (ops ~ /^(movs|stos) QWORD/ ? "q" : "?"); ops = "" }
    if (ops ~ /^[0-9a-f]+ <[^>]*>$/) {
      split(ops, g, " "); tgt = g[2]; gsub(/[<>]/, "", tgt)
      if (i in rel) ops = rel[i]
      else if (tgt !~ /\+/) ops = tgt
      else ops = "@" at[g[1]]
    }
    if (ops ~ /\[rip\+0x[0-9a-f]+\]/) {
      s = note
      if (i in rel) s = rel[i]
      else { sub(/^[0-9a-f]+ </, "", s); sub(/>$/, "", s) }
      sub(/\[rip\+0x[0-9a-f]+\]/, "[rip+" s "]", ops)
    }
    print owner[i], m, ops
  }
}'

mkdir "$work/judge"
export -f judge judge_x64_object judge_arm64_object judge_arm64_functions small_stack
export ryn corpus target work here prefix linked elf_awk listing_awk insns_awk small_stack_programs
printf '%s\n' "${programs[@]}" | xargs -P "$(nproc)" -I{} bash -c 'judge "$1"' _ {} >"$work/report"
wait "$differential" || status=1
cat "$work/differential"
judged=$(grep -cx judged "$work/report")
grep -vx judged "$work/report"
echo "$target: $judged of ${#programs[@]} programs judged"
[[ $judged -gt 0 && $judged == "${#programs[@]}" ]] && ! grep -qvx judged "$work/report" || status=1
exit $status
