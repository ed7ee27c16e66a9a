#!/usr/bin/env bash
# Another local user must never get code of theirs run by `ryn run` through
# the compiled-module cache. Here a directory above the cache ($HOME/.cache,
# with HOME a sticky shared directory like /tmp) belongs to that user, who
# keeps swapping the victim's cache directory ($HOME/.cache/ryn) with one of
# their own holding a shared object under the key of the victim's program,
# while the victim runs it again and again. Sound: the cache is not used
# below a directory someone else owns, and what is loaded is the file
# checked, so the other user's constructor never runs.
#   bash compiled_cache_swap.sh RYN [RUNS]
# RUNS is 10 by default. Every directory the attacker swaps in is theirs, so
# a cache that trusted either would run their code on about every other run
# (whichever side of the swap its look-up meets): ten runs miss that with a
# chance of about 1 in 1,000. Each run compiles the module afresh (the cache
# is refused) beside a swapper that keeps a core busy, so a run costs about
# two cores for several seconds on a sanitizer build.
# Plays both users: needs setpriv and a C compiler, whose absence fails, and
# root. CI runs as root, so there a missing privilege fails; elsewhere it
# skips (77).
set -u
source "$(dirname "$0")/tools.sh"
RYN=$(realpath "$1"); RUNS=${2:-10}
need_tools setpriv cc
if [[ $(id -u) != 0 ]]; then
  if [[ -n ${CI:-} ]]; then echo "FAILED: needs root to play two users (CI runs this as root)"; exit 1; fi
  echo "SKIPPED: needs root to play two users"; exit 77
fi
OTHER=65534
W=$(mktemp -d); chmod 755 "$W"; SW=
trap '[[ -n $SW ]] && { kill $SW; wait $SW; } 2>/dev/null; rm -rf "$W"' EXIT
cd "$W"
as_other() { setpriv --reuid=$OTHER --regid=$OTHER --clear-groups "$@"; }
cat > swap.c <<'C'
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>
int main(int c, char** v) { for (;;) if (syscall(SYS_renameat2, AT_FDCWD, v[1], AT_FDCWD, v[2], RENAME_EXCHANGE)) return 1; }
C
cat > evil.c <<C
#include <stdio.h>
__attribute__((constructor)) static void planted(void) {
  FILE* f = fopen("$W/PLANTED", "a");
  if (f) { fputs("the other user's code ran inside ryn\n", f); fclose(f); }
}
C
cc -O2 swap.c -o swap && cc -shared -fPIC evil.c -o evil.so || { echo "FAILED: cannot build the attacker's tools"; exit 1; }
chmod 755 swap; chmod 644 evil.so
mkdir prog own
printf 'import { println } from "@io"\nfn main() !u8 {\n    println("hello")\n    return Ok(0)\n}\n' > prog/main.ryn
# run HOME [ENGINE]: the engine left to ryn's choice, or forced.
run() { (cd prog && env -u XDG_CACHE_HOME -u RYN_ENGINE ${2:+RYN_ENGINE=$2} HOME="$1" timeout 60 "$RYN" run main.ryn 2>&1); }
# The key names the module and the toolchain only: anyone can work it out.
# Here it is read from a cache the victim can trust (beside the module's
# entry, the C runtime's object, which is linked, never loaded).
out=$(run "$W/own" compiled) || { echo "FAILED: the program does not run: $out"; exit 1; }
[[ $out == hello ]] || { echo "FAILED: the program printed: $out"; exit 1; }
KEY=$(ls own/.cache/ryn/compiled/ | grep '\.so$')
[[ $KEY == *.so ]] || { echo "FAILED: no cache entry in a trusted cache: $KEY"; exit 1; }
mkdir -m 1777 shared
as_other mkdir -m 0777 shared/.cache
as_other sh -c "mkdir -p shared/.cache/evil/compiled && cp evil.so shared/.cache/evil/compiled/$KEY"
out=$(run "$W/shared")
[[ $out == hello ]] || { echo "FAILED: the program printed: $out"; exit 1; }
if [[ -e shared/.cache/ryn ]]; then
  echo "FAILED: the cache was made below another user's directory"; exit 1
fi
# As the attacker would see it after a run that used the cache.
[[ -e shared/.cache/ryn ]] || as_other mkdir -p shared/.cache/ryn/compiled
setpriv --reuid=$OTHER --regid=$OTHER --clear-groups ./swap shared/.cache/ryn shared/.cache/evil & SW=$!
# Half the runs leave the engine to ryn (which would load a cached entry,
# or start a job that builds one), half force the compiled engine (which
# builds the module then and there when the cache is refused).
for ((i = 1; i <= RUNS; i++)); do
  run "$W/shared" $( ((i % 2)) && echo compiled) >/dev/null
  if [[ -f PLANTED ]]; then echo "FAILED: another user's shared object ran in ryn (run $i)"; exit 1; fi
done
echo "PASSED: $RUNS runs, the other user's code never ran"
