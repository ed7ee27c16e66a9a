#include <string>

#include "support/quote.h"
#include "token/token.h"

namespace ryn::token {

const absl::flat_hash_map<std::string_view, Kind>& Keywords() {
  static const auto* table = new absl::flat_hash_map<std::string_view, Kind>{
      {"con", Kind::Con},
      {"mut", Kind::Mut},
      {"fn", Kind::Fn},
      {"return", Kind::Return},
      {"if", Kind::If},
      {"else", Kind::Else},
      {"for", Kind::For},
      {"in", Kind::In},
      {"break", Kind::Break},
      {"continue", Kind::Continue},
      {"switch", Kind::Switch},
      {"struct", Kind::Struct},
      {"enum", Kind::Enum},
      {"interface", Kind::Interface},
      {"type", Kind::Type},
      {"import", Kind::Import},
      {"export", Kind::Export},
      {"pub", Kind::Pub},
      {"from", Kind::From},
      {"defer", Kind::Defer},
      {"catch", Kind::Catch},
      {"try", Kind::Try},
      {"recover", Kind::Recover},
      {"known", Kind::Known},
      {"true", Kind::True},
      {"false", Kind::False},
      {"c_fn", Kind::CFn},
      {"c_struct", Kind::CStruct},
      {"c_enum", Kind::CEnum},
      {"c_union", Kind::CUnion},
      {"c_include", Kind::CInclude},
      {"c_ptr", Kind::CPtr},
      {"panic", Kind::Panic},
      {"typeof", Kind::Typeof},
      {"sizeof", Kind::Sizeof},
      {"alignof", Kind::Alignof},
      {"shapeof", Kind::Shapeof},
      {"error", Kind::Error},
  };
  return *table;
}

const absl::flat_hash_map<Kind, Kind>& CompoundOps() {
  static const auto* table = new absl::flat_hash_map<Kind, Kind>{
      {Kind::PlusAssign, Kind::Plus},       {Kind::MinusAssign, Kind::Minus},
      {Kind::StarAssign, Kind::Star},       {Kind::SlashAssign, Kind::Slash},
      {Kind::PercentAssign, Kind::Percent}, {Kind::AmpAssign, Kind::Amp},
      {Kind::PipeAssign, Kind::Pipe},       {Kind::CaretAssign, Kind::Caret},
      {Kind::ShlAssign, Kind::Shl},         {Kind::ShrAssign, Kind::Shr},
  };
  return *table;
}

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Digits of `base` only, at least one, no sign; false when they overflow
// `limit`.
bool ParseDigits(std::string_view digits, unsigned base, uint64_t limit, uint64_t& out) {
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<unsigned>(DigitValue(c));
    if (d >= base) return false;
    if (value > (limit - d) / base) return false;
    value = value * base + d;
  }
  out = value;
  return true;
}

}  // namespace

support::Result<uint64_t> ParseIntLitBits(std::string_view text, bool is_unsigned) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != '_') digits += c;
  }
  unsigned base = 10;
  if (digits.size() > 2 && digits[0] == '0') {
    switch (digits[1]) {
      case 'b': case 'B': base = 2; break;
      case 'o': case 'O': base = 8; break;
      case 'x': case 'X': base = 16; break;
      default: break;
    }
    if (base != 10) digits.erase(0, 2);
  }
  constexpr uint64_t kUnsignedMax = ~uint64_t{0};
  constexpr uint64_t kSignedMax = kUnsignedMax >> 1;
  std::string_view body = digits;
  uint64_t value = 0;
  bool ok;
  if (negative) {
    ok = ParseDigits(body, base, kUnsignedMax, value);
    value = ~value + 1;
  } else if (is_unsigned) {
    ok = ParseDigits(body, base, kUnsignedMax, value);
  } else {
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    ok = ParseDigits(body, base, kSignedMax, value);
  }
  if (!ok) {
    return support::Error::New("invalid integer literal " + support::Quote(
                                   std::string(negative ? "-" : "") + std::string(text)));
  }
  return value;
}

}  // namespace ryn::token
