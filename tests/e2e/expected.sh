# Sourced by the corpus harnesses: what a corpus program must give, and how a
# mismatch is shown.

# expected <program.ryn>: "exit N", the expected stdout lines, "--- stderr" and
# the expected stderr lines, from the program's header comments.
expected() {
  local file=$1
  local exit
  exit=$(sed -n 's|^// EXIT: ||p' "$file" | head -1)
  echo "exit ${exit:-0}"
  sed -n 's|^// STDOUT: ||p' "$file"
  echo "--- stderr"
  sed -n 's|^// STDERR: ||p' "$file"
}

# show_mismatch <label> <want> <got>: says the program failed and how.
show_mismatch() {
  echo "$1: FAILED"
  diff <(echo "$2") <(echo "$3") | sed 's/^/    /'
}
