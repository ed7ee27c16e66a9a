# Sourced by the end-to-end scripts that judge generated code with outside
# tools. scripts/setup installs every one, so a missing tool fails the test
# and names the tool: a test skipped for a missing tool would pass having
# judged nothing.

# missing_tool <tool>...: prints the first tool that is not on the search
# path; nothing when all are.
missing_tool() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "$tool"; return; }
  done
}

# need_tools <tool>...: fails (status 1) naming the first missing tool.
need_tools() {
  local tool
  tool=$(missing_tool "$@")
  [[ -z $tool ]] || { echo "FAILED: $tool is not installed (scripts/setup installs it)"; exit 1; }
}
