// The cause of a failed read of a path that is there but is neither a
// regular file nor a directory: a named pipe, a device or a socket. Kept out
// of fs.h, which nearly every file includes, as only the readers of files
// and those that report on them need it.
#pragma once

#include "support/error.h"

namespace ryn::support {

// "not a regular file"; test with `IsNotRegular`.
const Error& ErrNotRegular();

bool IsNotRegular(const Error& err);

}  // namespace ryn::support
