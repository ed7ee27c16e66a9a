/*
 * Gives token kinds their printed names, stringized from RYN_TOKEN_KINDS so that they stay in step
 * with the enum's order.
 */
#include "token/token.h"

namespace ryn::token {

std::string_view String(Kind kind) {
  static constexpr std::string_view kNames[] = {
#define RYN_TOKEN_NAME(name, spelling, class) #name,
      RYN_TOKEN_KINDS(RYN_TOKEN_NAME)
#undef RYN_TOKEN_NAME
  };
  auto i = static_cast<int64_t>(kind);
  if (i < 0 || i >= kKindCount) return "Unknown";
  if (kind == Kind::EOF_) return "EOF";
  return kNames[i];
}



}  // namespace ryn::token
