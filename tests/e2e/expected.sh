# Sourced by the corpus harnesses: their common arguments, what a corpus
# program must give, how a mismatch is shown, and where one build of a corpus
# manifest writes; with need_tools.
source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"

# corpus_args <ryn binary> <corpus dir> <stdlib dir> <target> ...: sets
# $ryn, $corpus and $target from a leg's first four arguments (the caller
# then shifts them off), and points ryn at the standard library. A sanitizer
# report ends ryn with a status no outcome of the compiler has (86).
corpus_args() {
  ryn=$(realpath "$1") corpus=$(realpath "$2") target=$4
  export RYN_STDLIB_PATH=$(realpath "$3")
  export ASAN_OPTIONS=detect_leaks=0:malloc_context_size=10:handle_sigill=1:exitcode=86 UBSAN_OPTIONS=halt_on_error=1:exitcode=86
}

# corpus_source <dir>: the programs of the corpus that $target runs, in
# $programs, copied into <dir> with a manifest whose bins they are; fails
# the leg when there is none.
corpus_source() {
  mapfile -t programs < <(bash "$here/native_programs.sh" "$corpus" "$target")
  [[ ${#programs[@]} -gt 0 ]] || { echo "$target: no corpus program to run in $corpus"; exit 1; }
  mkdir "$1"
  bash "$here/corpus_manifest.sh" "$corpus" "$1" "${programs[@]/%/.ryn}"
}

# read_header <program.ryn>: reads the program's header comments once into
# $header_exit, $header_out, $header_err (its "// EXIT: n", "// STDOUT: text"
# and "// STDERR: text" lines), $header_waits and $header_native (the reason
# of its first "// WAITS: " and "// NATIVE: " line, empty without one).
# Read by the shell alone: the harnesses ask it of every program on every
# leg, and a process start costs more here than reading a file.
read_header() {
  local line
  header_exit= header_out= header_err= header_waits= header_native=
  while IFS= read -r line || [[ -n $line ]]; do
    case $line in
      "// EXIT: "*) [[ -n $header_exit ]] || header_exit=${line#"// EXIT: "} ;;
      "// STDOUT: "*) header_out+=${line#"// STDOUT: "}$'\n' ;;
      "// STDERR: "*) header_err+=${line#"// STDERR: "}$'\n' ;;
      "// WAITS: "*) [[ -n $header_waits ]] || header_waits=${line#"// WAITS: "} ;;
      "// NATIVE: "*) [[ -n $header_native ]] || header_native=${line#"// NATIVE: "} ;;
    esac
  done <"$1"
}

# read_want <program.ryn>: sets $want to what the program must give, as
# "exit N", the expected stdout lines, "--- stderr" and the expected stderr
# lines, without trailing newlines (as a command substitution of the
# outcome gives it), from its header comments.
read_want() {
  read_header "$1"
  printf -v want 'exit %s\n%s--- stderr\n%s' "${header_exit:-0}" "$header_out" "$header_err"
  while [[ $want == *$'\n' ]]; do want=${want%$'\n'}; done
}

# cat_file <file>: prints the file as it is, without starting cat.
cat_file() {
  local text=
  IFS= read -r -d '' text <"$1"
  printf '%s' "$text"
}

# show_mismatch <label> <want> <got>: says the program failed and how.
show_mismatch() {
  echo "$1: FAILED"
  diff <(echo "$2") <(echo "$3") | sed 's/^/    /'
}

# output_path <dir> <target> <program>...: the `-o` path that puts each
# program's output of one `ryn build` of their manifest at
# <dir>/<target>/<program>: the directory when there are several bins, the
# file itself when there is one.
output_path() {
  local dir=$1 target=$2
  shift 2
  if [[ $# == 1 ]]; then echo "$dir/$target/$(basename "$1" .ryn)"; else echo "$dir"; fi
}

# run_outcome <dir> <command>...: the outcome, in the form of `read_want`, of
# a command run from <dir> with stdin empty (through $work/run.out and
# $work/run.err of the calling script).
run_outcome() {
  local dir=$1
  shift
  (cd "$dir" && timeout 120 "$@" >"$work/run.out" 2>"$work/run.err" </dev/null)
  echo "exit $?"
  cat_file "$work/run.out"
  echo "--- stderr"
  cat_file "$work/run.err"
}

# stand_in_cc <file> <real compiler>: writes a C compiler script that sets
# $object and $output from the arguments ryn links with ("<object>.o -o
# <output>") and $real to the real compiler, then runs the shell text it
# reads from stdin.
stand_in_cc() {
  {
    printf "#!/bin/sh\nreal='%s'\n" "$(command -v "$2")"
    cat <<'HEAD'
object= output= next=
for arg; do
  [ "$next" = 1 ] && output=$arg
  next=; [ "$arg" = -o ] && next=1
  case $arg in *.o) object=$arg ;; esac
done
HEAD
    cat
  } >"$1"
  chmod +x "$1"
}
