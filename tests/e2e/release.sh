#!/usr/bin/env bash
# The release leg of the differential harness: the run corpus built for a
# native target with the optimisation passes on, as one manifest in one
# `ryn build`, and each executable run and compared with the program's
# expected lines, which the debug build and WebAssembly give as well (the
# harness checks those). Programs that wait, that cannot run natively or that
# the target's debug build does not run yet (native_pending.txt) are left
# out.
#
#   release.sh <ryn binary> <corpus dir> <stdlib dir> <target> [build flags]
#
# The build flags default to "--mode release"; "--passes +bce" (debug with one
# pass) runs the corpus with that pass alone.
set -uo pipefail
here=$(dirname "$0")
source "$here/expected.sh"
corpus_args "$@"
shift 4
flags=("$@")
[[ ${#flags[@]} -gt 0 ]] || flags=(--mode release)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

corpus_source "$work/src"
if ! (cd "$work/src" && "$ryn" build --target "$target" "${flags[@]}" \
      -o "$(output_path "$work/out" "$target" "${programs[@]}")" >/dev/null 2>"$work/build.err"); then
  echo "$target ${flags[*]}: the build failed:"
  grep -v '^wrote ' "$work/build.err" | head -n 20 | sed 's/^/    /'
  exit 1
fi

status=0 passed=0
for name in "${programs[@]}"; do
  want=$(expected "$corpus/$name.ryn")
  got=$(run_outcome "$work/src" "$work/out/$target/$name")
  if [[ $got == "$want" ]]; then
    passed=$((passed + 1))
  else
    show_mismatch "$target ${flags[*]} $name" "$want" "$got"
    status=1
  fi
done
echo "$target ${flags[*]}: $passed of ${#programs[@]} passed"
exit $status
