#!/usr/bin/env bash
# Copies programs of the run corpus, each with the directory of its name when
# there is one, into a directory, and writes a manifest there whose entries
# are those programs, so that one `ryn build` builds them all (each to
# <out>/<target>/<program>).
#
#   corpus_manifest.sh <corpus dir> <dir> <program.ryn>...
set -euo pipefail
corpus=$1 dir=$2
shift 2
# One cp of every file and one of every directory: a process per program
# was most of the time of this script.
files=() dirs=()
{
  printf 'name: "corpus"\nversion: "0.0.1"\nentries:\n'
  for program in "$@"; do
    name=${program##*/}
    name=${name%.ryn}
    files+=("$corpus/$name.ryn")
    if [[ -d "$corpus/$name" ]]; then dirs+=("$corpus/$name"); fi
    printf '  %s: "%s.ryn"\n' "$name" "$name"
  done
} >"$dir/package.rynpac"
[[ ${#files[@]} == 0 ]] || cp "${files[@]}" "$dir/"
[[ ${#dirs[@]} == 0 ]] || cp -r "${dirs[@]}" "$dir/"
