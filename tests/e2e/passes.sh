#!/usr/bin/env bash
# The build-flag legs of the differential harness (each pass alone, release,
# the machine passes): the run corpus built for a native target with each
# set of build flags given (one word each, e.g. "--passes +bce"), every
# program's object compared with its debug object, and the programs whose
# object differs linked and run and held to their expected lines. A byte-identical object makes the same executable as the
# debug build's, which the differential harness runs, so it is not linked or
# run again: most passes change a few programs, and linking is the larger
# part of a native build.
#
#   passes.sh <ryn binary> <corpus dir> <stdlib dir> <target> [--base <flags> | --base-built <dir>] <flags>...
#
# With --base-built, the debug objects are those of the debug build that
# native_judges.sh --build-only made into <dir>, which the judges share,
# instead of a build of their own.
#
# With --base, the objects are compared with those of a build with the
# flags after it instead of debug, and as no other leg runs that build,
# all its programs are linked and run and held to their expected lines
# first (the release leg: "--base '--mode release'" alone runs the corpus
# in release mode, and each set of flags after it only the programs it
# changes).
#
# Each build is one `ryn build` of the corpus as one manifest, through a
# stand-in C compiler that keeps each object beside its output and links
# only objects that differ from the base build's. Programs that wait, that
# cannot run natively or that the target's debug build does not run yet
# (native_pending.txt) are left out.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/expected.sh"
corpus_args "$@"
shift 4
base=() base_label=debug run_base= base_built=
if [[ ${1:-} == --base ]]; then
  read -ra base <<<"$2"
  base_label=$2 run_base=1
  shift 2
elif [[ ${1:-} == --base-built ]]; then
  base_built=$2
  shift 2
fi
variants=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $target in
  x86-64-linux) cc=cc prefix=() ;;
  arm64-linux) cc=aarch64-linux-gnu-gcc prefix=(qemu-aarch64) ;;
  *) echo "FAILED: no C compiler known for $target"; exit 1 ;;
esac
need_tools "$cc" "${prefix[@]}"

# The stand-in C compiler: copies the object to "<output>.o"; with
# $PASSES_LINK_ALL set it links every object, without it none, and leaves
# the link's arguments, with that copy for the object, in "<output>.link"
# (an argument a line) and an empty output. After the build, one md5sum of
# all objects finds those that differ from the base build's, and only they
# are linked (link_changed).
mkdir "$work/bin"
stand_in_cc "$work/bin/$cc" "$cc" <<'EOF'
if [ -z "$object" ] || [ -z "$output" ]; then exec "$real" "$@"; fi
cp "$object" "$output.o" || exit 1
[ -n "${PASSES_LINK_ALL:-}" ] && exec "$real" "$@"
for arg; do
  [ "$arg" = "$object" ] && arg=$output.o
  printf '%s\n' "$arg"
done >"$output.link"
: >"$output"
EOF

# link_changed <dir>: links the programs built into <dir>/<target> whose
# object differs from the base build's.
link_changed() {
  local out="$work/$1/$target" name sums args
  sums=$(for name in "${programs[@]}"; do printf '%s\n' "$out/$name.o" "$baseline/$name.o"; done |
    xargs -d '\n' md5sum 2>/dev/null)
  declare -A sum
  while read -r hash file; do sum[$file]=$hash; done <<<"$sums"
  for name in "${programs[@]}"; do
    [[ -f $out/$name.link ]] || continue
    [[ -n ${sum[$out/$name.o]:-} && ${sum[$out/$name.o]} == "${sum[$baseline/$name.o]:-}" ]] && continue
    mapfile -t args <"$out/$name.link"
    "$cc" "${args[@]}" 2>"$out/$name.link-err" || {
      echo "$label $name: the link failed:"
      head -n 5 "$out/$name.link-err" | sed 's/^/    /'
      status=1
    }
  done
}

corpus_source "$work/src"

# build <dir> <flags>...: the corpus into <dir>/<target>/<program>; fails
# when a program does not build or the build crashes.
build() {
  local dir=$1
  shift
  (cd "$work/src" && PATH="$work/bin:$PATH" timeout 900 "$ryn" build --target "$target" "$@" \
    -o "$(output_path "$work/$dir" "$target" "${programs[@]}")" >/dev/null 2>"$work/$dir.err")
  local code=$?
  [[ $code == 0 ]] && return 0
  echo "$target ${*:-debug}: the build ended with status $code:"
  grep -v '^wrote ' "$work/$dir.err" | head -n 20 | sed 's/^/    /'
  return 1
}

# run_linked <dir>: runs each program linked into <dir>/<target> and holds
# it to its expected lines; sets $passed and $changed (programs linked).
run_linked() {
  local name exe want got
  passed=0 changed=0
  for name in "${programs[@]}"; do
    exe="$work/$1/$target/$name"
    [[ -s $exe ]] || continue
    changed=$((changed + 1))
    read_want "$corpus/$name.ryn"
    got=$(run_outcome "$work/src" "${prefix[@]}" "$exe")
    if [[ $got == "$want" ]]; then
      passed=$((passed + 1))
    else
      show_mismatch "$label $name" "$want" "$got"
      status=1
    fi
  done
}

status=0
label="$target $base_label"
baseline="$work/base/$target"
if [[ -n $base_built ]]; then
  # The shared build's status is that of a base build of our own.
  code=$(cat "$base_built/exe1.status" 2>/dev/null)
  if [[ $code != 0 ]]; then
    echo "$target debug: the build ended with status ${code:-unknown} (in $base_built):"
    grep -v '^wrote ' "$base_built/exe1.err" 2>/dev/null | head -n 20 | sed 's/^/    /'
    exit 1
  fi
  baseline="$base_built/exe1/$target"
else
  PASSES_LINK_ALL=$run_base build base "${base[@]}" || exit 1
fi
if [[ -n $run_base ]]; then
  run_linked base
  echo "$label: $passed of ${#programs[@]} passed"
  [[ $changed == "${#programs[@]}" ]] || { echo "$label: only $changed of ${#programs[@]} linked"; status=1; }
fi
for i in "${!variants[@]}"; do
  read -ra flags <<<"${variants[$i]}"
  label="$target ${variants[$i]}"
  if ! build "v$i" "${flags[@]}"; then
    status=1
    continue
  fi
  link_changed "v$i"
  run_linked "v$i"
  echo "$label: $passed of $changed passed ($((${#programs[@]} - changed)) of ${#programs[@]} objects as in $base_label)"
done
exit $status
