// JSON text written the way our tools' readers expect it: compact, with
// "<", ">" and "&" escaped as \u003c, \u003e and \u0026, U+2028 and U+2029
// escaped, and invalid UTF-8 replaced by \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace ryn::support {

// Appends `text` as a double-quoted JSON string.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace ryn::support
