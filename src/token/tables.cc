#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "support/quote.h"
#include "token/float_lit.h"
#include "token/token.h"

namespace ryn::token {

namespace {

struct KindInfo {
  std::string_view Spelling;
  token::Class KindClass;
};

constexpr KindInfo kKinds[] = {
#define RYN_TOKEN_INFO(name, spelling, class) {spelling, Class::class},
    RYN_TOKEN_KINDS(RYN_TOKEN_INFO)
#undef RYN_TOKEN_INFO
};

// The reserved words in an open-addressed table, so a name is told from a
// keyword with one hash of three bytes and, mostly, a single comparison.
constexpr size_t kKeywordSlots = 128;

constexpr size_t KeywordHash(std::string_view text) {
  return (text.size() * 31 + static_cast<unsigned char>(text.front()) * 7 +
          static_cast<unsigned char>(text.back())) &
         (kKeywordSlots - 1);
}

struct KeywordTable {
  std::string_view Words[kKeywordSlots]{};
  Kind Kinds[kKeywordSlots]{};
};

constexpr KeywordTable MakeKeywordTable() {
  KeywordTable table;
  for (int k = 0; k < kKindCount; k++) {
    if (kKinds[k].KindClass != Class::Keyword) continue;
    size_t slot = KeywordHash(kKinds[k].Spelling);
    while (!table.Words[slot].empty()) slot = (slot + 1) & (kKeywordSlots - 1);
    table.Words[slot] = kKinds[k].Spelling;
    table.Kinds[slot] = static_cast<Kind>(k);
  }
  return table;
}

constexpr KeywordTable kKeywords = MakeKeywordTable();

}  // namespace

std::string_view Spelling(Kind kind) {
  auto i = static_cast<int64_t>(kind);
  if (i < 0 || i >= kKindCount) return {};
  return kKinds[i].Spelling;
}

Kind KeywordKind(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return Kind::Ident;
  for (size_t slot = KeywordHash(text); !kKeywords.Words[slot].empty();
       slot = (slot + 1) & (kKeywordSlots - 1)) {
    // Most names meet a word of another length or first letter; the rest
    // are a few bytes, compared in place rather than by a call.
    std::string_view word = kKeywords.Words[slot];
    if (word.size() != text.size() || word[0] != text[0]) continue;
    size_t i = 1;
    while (i < word.size() && word[i] == text[i]) i++;
    if (i == word.size()) return kKeywords.Kinds[slot];
  }
  return Kind::Ident;
}

Kind CompoundBinaryOp(Kind kind) {
  switch (kind) {
    case Kind::PlusAssign: return Kind::Plus;
    case Kind::MinusAssign: return Kind::Minus;
    case Kind::StarAssign: return Kind::Star;
    case Kind::SlashAssign: return Kind::Slash;
    case Kind::PercentAssign: return Kind::Percent;
    case Kind::AmpAssign: return Kind::Amp;
    case Kind::PipeAssign: return Kind::Pipe;
    case Kind::CaretAssign: return Kind::Caret;
    case Kind::ShlAssign: return Kind::Shl;
    case Kind::ShrAssign: return Kind::Shr;
    default: return Kind::Illegal;
  }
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
  // Most literals have no separators: their digits are read in place, and
  // only the others are copied without the "_".
  std::string stripped;
  std::string_view body = text;
  if (text.find('_') != std::string_view::npos) {
    stripped.reserve(text.size());
    for (char c : text) {
      if (c != '_') stripped += c;
    }
    body = stripped;
  }
  unsigned base = 10;
  if (body.size() > 2 && body[0] == '0') {
    switch (body[1]) {
      case 'b': case 'B': base = 2; break;
      case 'o': case 'O': base = 8; break;
      case 'x': case 'X': base = 16; break;
      default: break;
    }
    if (base != 10) body.remove_prefix(2);
  }
  constexpr uint64_t kUnsignedMax = ~uint64_t{0};
  constexpr uint64_t kSignedMax = kUnsignedMax >> 1;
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

std::optional<double> ParseFloatLit(std::string_view text) {
  if (text == "NaN") return std::nan("");
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '_') clean += c;
  }
  // Only digits, a point, a sign and an exponent: strtod would also take
  // hexadecimal and named forms the language does not write.
  if (clean.empty() || clean.find_first_not_of("0123456789.+-eE") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size() || (errno == ERANGE && std::isinf(d))) return std::nullopt;
  return d;
}

}  // namespace ryn::token
