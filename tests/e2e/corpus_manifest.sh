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
{
  printf 'name: "corpus"\nversion: "0.0.1"\nentries:\n'
  for program in "$@"; do
    name=$(basename "$program" .ryn)
    cp "$corpus/$name.ryn" "$dir/"
    if [[ -d "$corpus/$name" ]]; then cp -r "$corpus/$name" "$dir/"; fi
    printf '  %s: "%s.ryn"\n' "$name" "$name"
  done
} >"$dir/package.rynpac"
