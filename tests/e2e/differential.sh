#!/usr/bin/env bash
# The differential harness: every program of the run corpus is built and run
# for each target given, and its exit status, standard output and standard
# error are compared with the program's expected lines and with what the
# first target (WebAssembly) gave. CI runs each target as a test of its own,
# so there a native target is judged against the expected lines alone, which
# WebAssembly must give as well.
#
#   differential.sh <ryn binary> <corpus dir> <stdlib dir> <target>...
#
# WebAssembly programs run one `ryn run` each; a native target builds all its
# programs in one `ryn build` of a manifest and then runs the executables.
# With DIFFERENTIAL_BUILT set (native_judges.sh does, for the one native
# target it is given), that build is not made again: the executables are
# taken from $DIFFERENTIAL_BUILT/<target>/<program> and run from
# $DIFFERENTIAL_SRC, the directory of the manifest they were built from.
#
# A program states what it must give as the corpus test reads it (lines
# "// EXIT: n", "// STDOUT: text", "// STDERR: text"); "// WAITS: reason"
# marks one the compiler cannot run yet: on WebAssembly it is only run, and
# fails on a crash, a hang or a sanitizer report of the sanitizer-built `ryn`.
# "// NATIVE: reason" marks one that cannot run on a native target (it calls
# WebAssembly imports directly), reported in one line per target.
#
# native_pending.txt beside this script lists "<target> <program>" lines: the
# programs a native target is known not to run yet. They are expected
# failures, shown as such; one that passes fails the harness until its line
# is removed, so the list only shrinks as the back ends grow.
#
# A target whose code generator answers that it is not built yet fails: every
# target has one. So does a target whose tools (C compiler, emulator) are
# missing, naming the tool: scripts/setup installs every one.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/expected.sh"
corpus_args "$@"
shift 3
targets=("$@")
pending="$here/native_pending.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# Runs a program for a target in a fresh copy of it; prints the outcome in
# the form of `read_want`.
outcome() {
  local target=$1 name=$2
  rm -rf "$work/prog" && mkdir "$work/prog"
  cp "$corpus/$name.ryn" "$work/prog/"
  [[ -d "$corpus/$name" ]] && cp -r "$corpus/$name" "$work/prog/"
  (cd "$work/prog" && timeout 120 "$ryn" run --target "$target" "$name.ryn" >"$work/out" 2>"$work/err")
  report $?
}

# Prints the outcome of the last run from its status and $work/out, $work/err.
report() {
  echo "exit $1"
  cat_file "$work/out"
  echo "--- stderr"
  cat_file "$work/err"
}

# A native target builds its programs as the bins of one manifest, in one
# process (a sanitizer-built ryn spends most of a small build starting), into
# $work/built/<target>/<program>; `native_outcome` then runs the executable
# the way `ryn run` does (with the target's emulator, from the programs'
# directory, stdin empty). A program that did not build runs through
# `ryn run` instead, so its diagnostics show.
build_native() {
  local target=$1
  shift
  if [[ -n ${DIFFERENTIAL_BUILT:-} ]]; then
    rm -rf "$work/src" "$work/built"
    ln -s "$DIFFERENTIAL_SRC" "$work/src" && ln -s "$DIFFERENTIAL_BUILT" "$work/built"
    return
  fi
  rm -rf "$work/src" "$work/built" && mkdir "$work/src"
  bash "$here/corpus_manifest.sh" "$corpus" "$work/src" "${@/%/.ryn}"
  (cd "$work/src" && timeout 900 "$ryn" build --target "$target" -o "$(output_path "$work/built" "$target" "$@")" \
    >/dev/null 2>"$work/build.err")
  local code=$?
  # A program that does not build is reported by its own run below; a
  # crash, hang or sanitizer report of the build is a failure of its own.
  if grep -q -e 'Sanitizer' -e 'runtime error:' "$work/build.err" || [[ $code == 86 || $code == 124 || $code -ge 128 ]]; then
    echo "$target: the build of the corpus ended with status $code"
    grep -v '^wrote ' "$work/build.err" | head -n 30 | sed 's/^/    /'
    return 1
  fi
}

native_outcome() {
  local target=$1 name=$2
  local exe="$work/built/$target/$name"
  [[ -x $exe ]] || { outcome "$target" "$name"; return; }
  local prefix=()
  [[ $target == arm64-linux ]] && prefix=(qemu-aarch64)
  (cd "$work/src" && timeout 120 "${prefix[@]}" "$exe" >"$work/out" 2>"$work/err" </dev/null)
  report $?
}

# What stops a target from running anything: "" when it can run programs.
blocked() {
  local target=$1
  rm -rf "$work/probe" && mkdir "$work/probe"
  printf 'fn main() !u8 {\n    return Ok(0)\n}\n' >"$work/probe/probe.ryn"
  (cd "$work/probe" && timeout 120 "$ryn" run --target "$target" probe.ryn >/dev/null 2>"$work/probe.err")
  if grep -q "is not implemented yet" "$work/probe.err"; then
    echo "not built yet"
  elif grep -qiE "no .*compiler found|not found|cannot execute|exec format error|No such file" "$work/probe.err"; then
    echo "missing tools: $(head -1 "$work/probe.err")"
  fi
}

# Each program's header, read once: what it must give, whether it waits,
# why it does not run natively.
programs=() waiting=()
declare -A want_of native_of
for program in "$corpus"/*.ryn; do
  name=${program##*/}
  name=${name%.ryn}
  read_want "$program"
  if [[ -n $header_waits ]]; then
    waiting+=("$name")
  else
    programs+=("$name")
  fi
  want_of[$name]=$want
  native_of[$name]=$header_native
done
declare -A pending_of
if [[ -f $pending ]]; then
  while IFS= read -r line; do pending_of[$line]=1; done <"$pending"
fi

# The outside tools each native target builds and runs with.
declare -A target_tools=([x86-64-linux]="cc" [arm64-linux]="aarch64-linux-gnu-gcc qemu-aarch64")

declare -A first
for target in "${targets[@]}"; do
  # shellcheck disable=SC2086  # the tool list splits into its words
  tool=$(missing_tool ${target_tools[$target]:-})
  if [[ -n $tool ]]; then
    echo "$target: FAILED: $tool is not installed (scripts/setup installs it)"
    status=1
    continue
  fi
  why=$(blocked "$target")
  if [[ $why == "not built yet" ]]; then
    # Every target has its code generator: this is a regression, not a gap.
    echo "$target: FAILED: its code generator says it is not built yet"
    status=1
    continue
  elif [[ -n $why ]]; then
    echo "$target: FAILED: $why (scripts/setup installs every toolchain)"
    status=1
    continue
  fi
  passed=0 expectedFailures=0 native=0
  if [[ $target != wasm ]]; then
    built=()
    for name in "${programs[@]}"; do
      [[ -n ${native_of[$name]} ]] || built+=("$name")
    done
    build_native "$target" "${built[@]}" || status=1
  fi
  for name in "${programs[@]}"; do
    if [[ $target != wasm ]]; then
      reason=${native_of[$name]}
      if [[ -n $reason ]]; then
        echo "$target $name: not run natively: $reason"
        native=$((native + 1))
        continue
      fi
    fi
    want=${want_of[$name]}
    if [[ $target == wasm ]]; then
      got=$(outcome "$target" "$name")
    else
      got=$(native_outcome "$target" "$name")
    fi
    ok=1
    [[ $got == "$want" ]] || ok=0
    if [[ $target != "${targets[0]}" && -n ${first[$name]:-} && $got != "${first[$name]}" ]]; then ok=0; fi
    [[ $target == "${targets[0]}" ]] && first[$name]=$got
    if [[ -n ${pending_of["$target $name"]:-} ]]; then
      if [[ $ok == 1 ]]; then
        echo "$target $name: passes but is listed in native_pending.txt; remove its line"
        status=1
      else
        expectedFailures=$((expectedFailures + 1))
      fi
      continue
    fi
    if [[ $ok == 1 ]]; then
      passed=$((passed + 1))
    else
      show_mismatch "$target $name" "$want" "$got"
      status=1
    fi
  done
  [[ $target == wasm ]] && for name in "${waiting[@]}"; do
    got=$(outcome "$target" "$name")
    code=${got%%$'\n'*}
    code=${code#exit }
    if grep -q -e 'Sanitizer' -e 'runtime error:' "$work/err" || [[ $code == 86 || $code == 124 || $code -ge 128 ]]; then
      echo "$target $name (waits): status $code"
      head -n 30 "$work/err" | sed 's/^/    /'
      status=1
    fi
  done
  echo "$target: $passed passed, $expectedFailures expected failures, $native not run natively"
  [[ $passed -gt 0 ]] || status=1
done
exit $status
