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
# The four builds run side by side; then each tool reads all programs'
# files in one run where it can, and what must run per program (`as`,
# valgrind, the disassembly of an address range) runs side by side.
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


# readelf -a -W of the objects: a line per relocation of an unexpected kind
# or addend, per global definition other than main, and per object without
# a GNU-stack note or a global main.
elf_awk='
function flush() {
  if (name == "") return
  if (!main) print target " " name ": main is not a global definition"
  if (!note) print target " " name ": no GNU-stack note"
}
/^File: / { flush(); name = program($2); sec = ""; main = 0; note = 0; next }
/\] \.note\.GNU-stack / { note = 1 }
/^Relocation section / { sec = $3; gsub(/\047/, "", sec); next }
/^Symbol table / { sec = "symtab"; next }
/^[0-9a-f]+ +[0-9a-f]+ R_X86_64_/ {
  addend = $(NF - 1) " " $NF
  if (sec == ".rela.text") ok = ($3 == "R_X86_64_PC32" && (addend == "- 4" || addend == "- 5")) || ($3 == "R_X86_64_PLT32" && addend == "- 4")
  else ok = $3 == "R_X86_64_64" && addend == "+ 0"
  if (!ok) print target " " name ": unexpected relocation in " sec ": " $0
  next
}
sec == "symtab" && $1 ~ /^[0-9]+:$/ && ($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" {
  if ($8 == "main") main = 1; else print target " " name ": global definition other than main: " $0
}
END { flush() }'

# Each listing as GNU as takes it, into <dir>/<program>.s: "%J%" before
# every symbol, each "@" in a symbol as "_at_" (as the object writes it),
# local labels numbered by function, operand sizes as "<size> ptr".
listing_awk='
FNR == 1 { if (out != "") close(out); out = dir "/" program(FILENAME) ".s"; f = 0 }
/^[^ .][^:]*:$/ { f++; gsub(/@/, "_at_"); print "\"%J%" substr($0, 1, length($0) - 1) "\":" >out; next }
{
  if ($1 == "call" || $0 ~ /\[rip\+/) gsub(/@/, "_at_")
  gsub(/\.L[0-9]+/, "&_" f)
  gsub(/(byte|word|dword|qword) \[/, "& ")
  gsub(/ \[ /, " ptr [")
  if ($1 == "call" && NF == 2 && $2 !~ /^r([a-z][a-z]|[0-9]+)$/) $0 = "    call \"%J%" $2 "\""
  if (match($0, /\[rip\+[^]]+\]/)) {
    $0 = substr($0, 1, RSTART + 4) "\"%J%" substr($0, RSTART + 5, RLENGTH - 6) "\"]" substr($0, RSTART + RLENGTH)
  }
  print >out
}'

# One line per instruction of an objdump -d -r -M intel disassembly of
# objects: "<program> <function> <mnemonic> <operands>", with jump targets as
# the number of the instruction they reach and relocated operands by their
# symbol. With strip=1, the prefix of the listing's symbols goes. A
# PC-relative relocation whose addend does not reach from its field to the
# end of its instruction shows as "<symbol> (wrong addend)".
insns_awk='
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
function hex(s,  v, k) {
  v = 0; s = tolower(s); sub(/^0x/, "", s)
  for (k = 1; k <= length(s); k++) v = v * 16 + index("0123456789abcdef", substr(s, k, 1)) - 1
  return v
}
function flush(  i, t, note, m, ops, g, tgt, s) {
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
    print name, owner[i], m, ops
  }
  n = 0; split("", at); split("", rel); split("", relAt); split("", relAdd); split("", size)
}
strip { gsub(/%J%/, "") }
/file format/ { flush(); name = program($1); next }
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
END { flush() }'

# The programs all four builds made are judged; the others are "not built".
# Each outside tool reads all their files in one run where it can, as a
# process start costs more here than a tool's work on one small file; only
# `as`, valgrind and the AArch64 disassembly of an address range run once per
# program, side by side. Findings are lines "<target> <program>: <finding>",
# collected in $work/report.
judge="$work/judge"
mkdir "$judge"
report="$work/report"
judged=()
for name in "${programs[@]}"; do
  if [[ -e $work/exe1/$target/$name && -e $work/exe2/$target/$name && -e $work/asm1/$target/$name &&
        -e $work/asm2/$target/$name ]]; then
    judged+=("$name")
  else
    echo "$target $name: not built"
  fi
done >"$report"

# files <build> <suffix>: that file of every judged program, a line each.
files() {
  local name
  for name in "${judged[@]}"; do printf '%s\n' "$work/$1/$target/$name$2"; done
}

# batch <output> <what> <command>... <files>: runs the command on all the
# files at once, its output in <output>. When it fails or says anything on
# stderr, it runs again on each file alone, so that each finding names its
# program: "<what>: <its first line>".
batch() {
  local out=$1 what=$2
  shift 2
  "$@" >"$out" 2>"$out.err" && [[ ! -s $out.err ]] && return
  local -a command=("$@")
  local n=${#command[@]} i first file
  for ((first = 1; first < n; first++)); do [[ -e ${command[$first]} ]] && break; done
  for ((i = first; i < n; i++)); do
    file=${command[$i]##*/}
    "${command[@]:0:first}" "${command[$i]}" >/dev/null 2>"$out.one" && [[ ! -s $out.one ]] ||
      echo "$target ${file%%.*}: $what: $(grep -m1 -v '^$' "$out.one")"
  done
}

# The name of the program a line "File: <path>" or "<path>:  file format"
# of the tools is about: the path's file name up to its first dot.
name_awk='function program(path) { sub(/:.*$/, "", path); sub(/.*\//, "", path); sub(/\..*$/, "", path); return path }'

# Two builds give the same objects, link arguments and listings, and the
# one program linked twice the same executable: one md5sum of all of them.
for name in "${judged[@]}"; do
  e1="$work/exe1/$target/$name" e2="$work/exe2/$target/$name"
  echo "$name|two builds of the object differ|$e1.o|$e2.o"
  echo "$name|two builds link with other arguments|$e1.args|$e2.args"
  echo "$name|two listings differ|$work/asm1/$target/$name|$work/asm2/$target/$name"
  [[ $name == "$linked" ]] && echo "$name|two builds of the executable differ|$e1|$e2"
done >"$judge/pairs"
if [[ ${#judged[@]} -gt 0 ]]; then
  cut -d'|' -f3,4 "$judge/pairs" | tr '|' '\n' | xargs -d '\n' md5sum >"$judge/sums"
  awk -v target="$target" -F'|' 'NR == FNR { sum[substr($0, 35)] = substr($0, 1, 32); next }
    !(($3 in sum) && ($4 in sum) && sum[$3] == sum[$4]) { print target " " $1 ": " $2 }' \
    "$judge/sums" "$judge/pairs" >>"$report"
fi

# The programs that run into the stack give the same status and output
# under a 64 KiB stack limit as under the default one: the stack limit the
# code computes leaves room below it for the C library and the report (a
# panic, not a fault), yet not so much that every call overflows.
small_stack_programs=" fib deep_nesting stack_array stack_overflow_frames stack_large_frame stack_large_main "

# The work done per program, by $(nproc) workers side by side, each reading
# lines "<program> [<from> <to>]" on stdin.
worker() {
  local name from to exe listing vs s1 s2
  while read -r name from to; do
    exe="$work/exe1/$target/$name" listing="$work/asm1/$target/$name"
    if [[ $target == x86-64-linux ]]; then
      as -o "$judge/$name.listed.o" "$judge/$name.s" 2>"$judge/$name.as.err" ||
        echo "$target $name: the listing does not assemble: $(grep -m2 -v 'Assembler messages' "$judge/$name.as.err")"
      # Quiet, valgrind writes only its findings, each line "==<pid>== ...";
      # the program's own status may be anything, but a run that timed out
      # or that valgrind could not start judged nothing. No debugger server
      # and no inlined frames in reports: they only slow its start and
      # change no finding.
      vs=0
      (cd "$work/src" && timeout 120 valgrind -q --error-exitcode=9 --vgdb=no --read-inline-info=no "$exe" \
        >/dev/null 2>"$judge/$name.vg" </dev/null) || vs=$?
      [[ -s $judge/$name.vg ]] && grep -qE '^==[0-9]+==' "$judge/$name.vg" &&
        echo "$target $name: valgrind: $(grep -m3 -E '^==[0-9]+==' "$judge/$name.vg")"
      [[ $vs == 124 ]] && echo "$target $name: valgrind: timed out after 120 s"
      [[ $vs == 125 || $vs == 126 || $vs == 127 ]] &&
        echo "$target $name: valgrind could not run (status $vs): $(head -1 "$judge/$name.vg")"
      if [[ $small_stack_programs == *" $name "* ]]; then
        s1=0 s2=0
        (cd "$work/src" && timeout 60 "$exe" >"$judge/$name.big" 2>&1 </dev/null) || s1=$?
        (cd "$work/src" && ulimit -s 64 && timeout 60 "$exe" >"$judge/$name.small" 2>&1 </dev/null) || s2=$?
        [[ $s1 == "$s2" ]] && cmp -s "$judge/$name.big" "$judge/$name.small" ||
          echo "$target $name: under a 64 KiB stack: status $s2 (not $s1), output $(head -c 200 "$judge/$name.small")"
      fi
    else
      "${prefix}as" -o "$judge/$name.listed.o" "$listing" 2>"$judge/$name.as.err" ||
        echo "$target $name: the listing does not assemble: $(grep -m2 -v 'Assembler messages' "$judge/$name.as.err")"
      [[ -n $to ]] &&
        { "${prefix}objdump" -d --start-address="$from" --stop-address="$to" "$exe" >"$judge/$name.dis" ||
            echo "$target $name: objdump failed"; }
    fi
  done
}

# work <lines>: the lines shared out among the workers, round robin.
work() {
  local jobs i pids=()
  jobs=$(nproc)
  for ((i = 0; i < jobs; i++)); do
    awk -v jobs="$jobs" -v i="$i" '(NR - 1) % jobs == i' "$1" | worker >"$judge/worker.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  cat "$judge"/worker.* >>"$report"
}

# readelf -lW of the executables: a non-executable stack, no text
# relocations.
judge_segments() {
  batch "$judge/segments" "readelf -lW failed" "${prefix}readelf" -lW "${exes[@]}" >>"$report"
  awk -v target="$target" "$name_awk"'
    function flush() {
      if (name == "") return
      if (textrel) print target " " name ": text relocations"
      if (stack !~ / RW /) print target " " name ": the stack is not RW only: " stack
    }
    /^File: / { flush(); name = program($2); textrel = 0; stack = ""; next }
    /TEXTREL/ { textrel = 1 }
    /GNU_STACK/ { stack = $0 }
    END { flush() }' "$judge/segments" >>"$report"
}

# The x86-64 judges of each object, its link by lld and its listing.
judge_x64() {
  local name
  for name in "${judged[@]}"; do
    [[ -e $work/exe1/$target/$name.lld ]] || echo "$target $name: lld -z text --fatal-warnings did not link the object"
  done >>"$report"
  # GNU as reads some names as keywords (a function "word") and the local
  # labels restart in every function: symbols get a prefix, which the
  # comparison drops again, and labels the function's number.
  awk -v dir="$judge" "$name_awk$listing_awk" "${listings[@]}"
  printf '%s\n' "${judged[@]}" >"$judge/work"
  work "$judge/work" &
  local workers=$!
  batch "$judge/dis" "objdump failed" objdump -d -r -M intel "${objects[@]}" >>"$report"
  awk -v target="$target" "$name_awk"'
    /file format/ { name = program($1); next }
    /\(bad\)/ && !(name in seen) { seen[name] = 1; print target " " name ": objdump finds undecodable bytes: " $0 }' \
    "$judge/dis" >>"$report"
  batch "$judge/elf" "readelf" readelf -a -W "${objects[@]}" >>"$report"
  awk -v target="$target" "$name_awk$elf_awk" "$judge/elf" >>"$report"
  awk "$name_awk$insns_awk" "$judge/dis" >"$judge/object.txt"
  wait $workers
  local listed=() name
  for name in "${judged[@]}"; do
    [[ -e $judge/$name.listed.o ]] && listed+=("$judge/$name.listed.o")
  done
  [[ ${#listed[@]} -gt 0 ]] || return
  objdump -d -r -M intel "${listed[@]}" | awk -v strip=1 "$name_awk$insns_awk" >"$judge/listed.txt"
  # The programs whose two sequences differ, then the first lines of each
  # difference. Lines are compared one by one as they are read: joining each
  # program's lines into one string copies it at every line, minutes for
  # the corpus's half a million lines.
  awk 'NR == FNR { a[$1, ++na[$1]] = $0; next }
    { k = ++nb[$1]; if (!(($1, k) in a) || a[$1, k] != $0) bad[$1] = 1 }
    END { for (p in nb) if (p in na && (p in bad || na[p] != nb[p])) print p }' "$judge/object.txt" "$judge/listed.txt" |
    sort | while read -r name; do
      echo "$target $name: objdump and the listing differ (< object, > listing):"
      diff <(awk -v p="$name" '$1 == p' "$judge/object.txt") <(awk -v p="$name" '$1 == p' "$judge/listed.txt") |
        head -6 | sed 's/^/    /'
    done >>"$report"
}

# The AArch64 judges of each object and its listing.
judge_arm64() {
  batch "$judge/dis" "objdump -d -r failed on the object" "${prefix}objdump" -d -r "${objects[@]}" >>"$report"
  awk -v target="$target" "$name_awk"'
    /file format/ { name = program($1); next }
    name in found { next }
    /udf|<unknown>|\.inst/ { found[name] = 1; print target " " name ": objdump finds an undefined word: " $0; next }
    /R_AARCH64_/ && !/R_AARCH64_(CALL26|ADR_PREL_PG_HI21|ADD_ABS_LO12_NC|ABS64)/ {
      found[name] = 1; print target " " name ": unexpected relocation: " $0 }' "$judge/dis" >>"$report"
  batch "$judge/elf" "readelf" "${prefix}readelf" -a -W "${objects[@]}" >>"$report"
  # The size column of each .text section header (readelf -a shows the
  # headers as -S does): "<program> <size>".
  local size_awk='
    /^File: / { name = program($2); if (!(name in size)) size[name] = "none"; next }
    { line = $0; sub(/^.*\]/, "", line); split(line, f, " ") }
    f[1] == ".text" && size[name] == "none" { size[name] = f[5] }
    END { for (name in size) print name, size[name] }'
  awk -v target="$target" "$name_awk"'
    /^File: / { name = program($2); seen[name] = 1 }
    /AArch64/ { arm[name] = 1 }
    END { for (n in seen) if (!(n in arm)) print target " " n ": readelf does not read the object as AArch64" }' \
    "$judge/elf" | sort >>"$report"
  awk "$name_awk$size_awk" "$judge/elf" | sort >"$judge/object-sizes"
  # The program's own functions, the labels of the listing's text, lie side
  # by side in the executable (the one object's text); only their range is
  # disassembled, so the C library around them (which pads with zero words,
  # decoded as udf) is neither judged nor decoded, and each of them must
  # show instructions and no undefined one.
  awk "$name_awk"'
    FNR == 1 { name = program(FILENAME); text = 1 }
    /^\.section/ { text = 0 }
    text && /^[^ \t.\/][^:]*:$/ { print name, substr($0, 1, length($0) - 1) }' "${listings[@]}" >"$judge/fns"
  batch "$judge/syms" "nm failed" "${prefix}nm" -S -t d "${exes[@]}" >>"$report"
  awk -v target="$target" -v report="$judge/ranges-missing" "$name_awk"'
    NR == FNR { want[$1 " " $2] = 1; n[$1]++; next }
    /^$/ { next }
    /:$/ && NF == 1 { name = program($1); next }
    NF == 4 && ((name " " $4) in want) && !((name " " $4) in seen) {
      seen[name " " $4] = 1; lo = $1 + 0; hi = lo + $2
      if (!m[name] || lo < start[name]) start[name] = lo
      if (!m[name] || hi > end[name]) end[name] = hi
      m[name]++
    }
    END {
      for (p in n) {
        if (m[p] == n[p]) printf "%s %.0f %.0f\n", p, start[p], end[p]
        else print target " " p ": the executable'"'"'s symbols lack functions of the listing (missing " n[p] - m[p] " of " n[p] ")" >report
      }
    }' "$judge/fns" "$judge/syms" >"$judge/ranges"
  [[ -e $judge/ranges-missing ]] && cat "$judge/ranges-missing" >>"$report"
  # Programs without a range are only assembled.
  { cat "$judge/ranges"; printf '%s\n' "${judged[@]}"; } | awk '!seen[$1]++' >"$judge/work"
  work "$judge/work"
  local listed=() dis=() name
  for name in "${judged[@]}"; do
    [[ -e $judge/$name.listed.o ]] && listed+=("$judge/$name.listed.o")
    [[ -e $judge/$name.dis ]] && dis+=("$judge/$name.dis")
  done
  if [[ ${#listed[@]} -gt 0 ]]; then
    "${prefix}readelf" -S -W "${listed[@]}" | awk "$name_awk$size_awk" | sort >"$judge/listed-sizes"
    join -a1 -e none -o 0,1.2,2.2 "$judge/object-sizes" "$judge/listed-sizes" |
      awk -v target="$target" '$2 != $3 && $3 != "none" {
        print target " " $1 ": the listing assembles to a text of size " $3 ", the object'"'"'s is " $2 }' >>"$report"
  fi
  [[ ${#dis[@]} -gt 0 ]] || return
  awk -v target="$target" "$name_awk"'
    NR == FNR { want[$1 " " $2] = 1; next }
    FNR == 1 { name = program(FILENAME); ran[name] = 1 }
    /^[0-9a-f]+ <.*>:$/ { fn = $2; sub(/^</, "", fn); sub(/>:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ {
      count[name " " fn]++
      if ($0 ~ /udf|<unknown>|\.inst/) bad[name " " fn]++
    }
    END {
      for (k in want) {
        split(k, p, " ")
        if ((p[1] in ran) && !count[k]) print target " " p[1] ": objdump decodes no instruction of " p[2]
      }
      for (k in bad) { split(k, p, " "); print target " " p[1] ": objdump finds " bad[k] " undefined instructions in " p[2] }
    }' "$judge/fns" "${dis[@]}" | sort >>"$report"
}

if [[ ${#judged[@]} -lt 2 ]]; then
  # The tools name each file only when given two or more.
  echo "$target: ${#judged[@]} programs built, too few to judge" >>"$report"
else
  mapfile -t objects < <(files exe1 .o)
  mapfile -t exes < <(files exe1 "")
  mapfile -t listings < <(files asm1 "")
  judge_segments
  if [[ $target == x86-64-linux ]]; then judge_x64; else judge_arm64; fi
fi
wait "$differential" || status=1
cat "$work/differential"
cat "$report"
echo "$target: ${#judged[@]} of ${#programs[@]} programs judged"
[[ ${#judged[@]} -gt 0 && ${#judged[@]} == "${#programs[@]}" && ! -s $report ]] || status=1
exit $status
