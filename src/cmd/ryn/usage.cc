/*
 * Holds the top-level help text of the `ryn` command as one constant; the commands keep their own
 * shorter usage lines, so a changed flag has to be edited in both places.
 */
#include "cmd/ryn/commands.h"

namespace ryn::cmd {

// As a raw string it is printed just as laid out here, with its line breaks and column alignment,
// and it already ends in a newline. A closing parenthesis directly followed by a double quote
// would end it early. A const array at namespace scope is visible to other source files only if an
// extern declaration comes before it.
const char kUsage[] = R"(ryn — the Ryn compiler

Usage:
    ryn build [bin] [flags]            compile to out/<target>/<bin>
    ryn run   [bin] [flags] [-- args…] compile and execute (args after --
                                       are forwarded to the program)
    ryn check [bin] [flags]            typecheck only; report diagnostics
    ryn test  [dir] [flags]            run every *.tests.ryn under dir
                                       (default: .); exit code = files failed
    ryn ast   [bin] [--spans] [--pre-elaborate]
                                       print the AST as JSON (default: post-
                                       transform; --pre-elaborate = parse tree)
    ryn help                           show this message

build, run, check, and ast resolve programs from package.rynpac entries.
Pass a bin name, or omit it to process every entry. Requires a package.rynpac
in or above the current directory.

Common flags:
    --target <name>    target name (default: wasm)
    --os <name>        target OS (default: matches target, or host for native)
    -o <path>          build output path, or root when building many bins
                       (default: out/<target>/<bin>)
    --packages <dir>   override the package search root
                       (default: $RYN_STDLIB_PATH / $RYN_PACKAGES,
                       then $XDG_DATA_HOME/ryn, then ../packages
                       relative to the binary, then ./packages)
    --mode=debug|release
                       debug (default): stack homes, DWARF, no speed passes
                       release: optimizations on, no DWARF
    --passes=+n,-n,…   adjust named optimizer passes (build/run/test)
    --extensions=+n,-n,…
                       adjust CPU features for this build (build/run/test)

Environment:
    RYN_STDLIB_PATH    package search root (preferred)
    RYN_PACKAGES       alias for RYN_STDLIB_PATH
)";

}  // namespace ryn::cmd
