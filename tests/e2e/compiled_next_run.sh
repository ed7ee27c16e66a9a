#!/usr/bin/env bash
# The engine left to ryn's choice, from an empty cache: the first `ryn run`
# of a program runs it in the interpreter and ends without waiting for the
# job that compiles it for the next run (a process of its own, started
# from ryn's executable, holding none of ryn's streams: the capture of the
# output below would wait for it otherwise); the job puts the whole entry
# in the cache and ends; the next run, compiled, prints the same output,
# panic and trace included, and ends with the same status.
#   bash compiled_next_run.sh RYN
set -u
source "$(dirname "$0")/tools.sh"
RYN=$(realpath "$1")
need_tools cc
W=$(mktemp -d); trap 'rm -rf "$W"' EXIT
cd "$W"
cat > main.ryn <<'R'
import { println } from "@io"

fn at(xs: [3]i32, i: i32) i32 { return xs[i] }

fn main() !u8 {
    con xs = [3]i32[7, 8, 9]
    println($"before ${at(xs, 2)}")
    if at(xs, 3) != 0 { return Ok(2) }
    return Ok(3)
}
R
run() { env -u RYN_ENGINE XDG_CACHE_HOME="$W/cache" timeout 60 "$RYN" run main.ryn 2>&1; echo "status $?"; }
first=$(run)
expected=$'before 9\npanic: array index out of bounds\n  at main.ryn:8:8'
[[ $first == "$expected"* && $first == *"status 101" ]] || { echo "FAILED: the first run printed: $first"; exit 1; }
entries="$W/cache/ryn/compiled"
# The job compiles at a low priority on a machine that may be busy.
for ((i = 0; i < 1200; i++)); do
  compgen -G "$entries/*.so" >/dev/null && break
  sleep 0.25
done
so=$(compgen -G "$entries/*.so") || { echo "FAILED: no entry after 300 s: $(ls -a "$entries")"; exit 1; }
# The job ends once its entry is in place: its lock and work directory go.
for ((i = 0; i < 120; i++)); do
  [[ -z $(compgen -G "$entries/.build-*") && -z $(ls "$entries" | grep -v '^job-' | grep '\.lock$') ]] && break
  sleep 0.25
done
leftover=$(ls -a "$entries" | grep -E '^\.build-|^[0-9a-f]+\.lock$')
[[ -z $leftover ]] || { echo "FAILED: the job left $leftover"; exit 1; }
second=$(run)
[[ $second == "$first" ]] || { echo "FAILED: the compiled run printed: $second, the interpreted one: $first"; exit 1; }
echo "PASSED: interpreted first, compiled next, the same output and status"
