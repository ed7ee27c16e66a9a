/*
 * Renders instruction records and data as assembly text while keeping a line count for the source
 * map. All output passes through lineRaw or blank, which keep that count equal to the newlines
 * written. Symbols go through objectName both where they are defined and where an instruction
 * names them, so the two spellings agree.
 */
#include "generator/arm64/listing.h"

#include "generator/native/runtime.h"
#include "support/format.h"

namespace ryn::generator::arm64 {

void ListingWriter::lineRaw(std::string_view t) {
  text += t;
  text += '\n';
  line++;
}

void ListingWriter::blank() {
  text += '\n';
  line++;
}

void ListingWriter::lineSpan(Span span, const std::string& file, std::string_view t) {
  lineRaw(t);
  // lineRaw has already counted the line, so hits number lines from 1.
  if (span.Start < span.End) hits.push_back({line, span.Start, span.End, file});
}

namespace {

// Counts the bytes that do not continue a UTF-8 sequence, so a three-byte "→" is one column when
// comments are aligned.
size_t codePoints(std::string_view t) {
  size_t n = 0;
  for (unsigned char c : t) n += (c & 0xc0) != 0x80;
  return n;
}

}  // namespace

void ListingWriter::renderStream(const Stream& s, const std::string& file) {
  bool afterComment = false;
  // A blank line before a label or a comment, unless one is there already
  // or a comment line comes right before.
  auto separate = [&] {
    if (line > 0 && !afterComment && !text.ends_with("\n\n")) blank();
  };
  for (const Rec& r : s.recs()) {
    if (r.label >= 0) {
      // A label that no branch refers to leaves no trace, not even a blank line.
      if (!s.referenced(r.label)) continue;
      separate();
      lineSpan(r.src, file, s.lab(r.label) + ":");
      afterComment = false;
      continue;
    }
    if (r.bytes.empty() && r.text.empty()) {
      if (r.cmt.empty()) continue;
      separate();
      std::string_view rest = r.cmt;
      // Every line of a comment is written by its own lineSpan call; an embedded newline would
      // otherwise put the line count, and with it all later hits, off.
      for (;;) {
        size_t nl = rest.find('\n');
        lineSpan(r.src, file, "    // " + std::string(rest.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      afterComment = true;
      continue;
    }
    std::string t = r.text.empty() ? "?" : objectName(r.text);
    std::string out = "    " + t;
    if (!r.cmt.empty()) {
      size_t n = codePoints(t);
      // A text of 10 characters gets 26 spaces; one of 35 or more still gets 2, which pushes its
      // comment further right.
      out += std::string(n + 2 <= 36 ? 36 - n : 2, ' ');
      out += "// " + r.cmt;
    }
    lineSpan(r.src, file, out);
    afterComment = false;
  }
}

namespace {

// The length of the valid UTF-8 sequence at the start of `b` and its code
// point; 0 when it is not one.
size_t utf8At(std::string_view b, uint32_t& cp) {
  auto c0 = static_cast<unsigned char>(b[0]);
  size_t n = c0 < 0x80 ? 1 : (c0 >> 5) == 6 ? 2 : (c0 >> 4) == 14 ? 3 : (c0 >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > b.size()) return 0;
  // The mask drops the length bits: 0x1f for two bytes, 0x0f for three, 0x07 for four.
  cp = n == 1 ? c0 : c0 & (0x7f >> n);
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(b[k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3f);
  }
  // The smallest code point that needs each length, which rules out overlong forms: C0 80 decodes
  // to 0, below 0x80.
  static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp <= 0x9f) return false;  // C1 controls
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) return false;
  // The last two code points of every plane, such as 0x1ffff, and the block from 0xfdd0 are
  // noncharacters.
  return (cp & 0xfffe) != 0xfffe && !(cp >= 0xfdd0 && cp <= 0xfdef);
}

}  // namespace

std::string listingQuote(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    uint32_t cp = 0;
    size_t n = utf8At(bytes, cp);
    // Only one byte is consumed, so decoding resumes at the very next one: a cut-off E2 82 becomes
    // \xe2\x82.
    if (n == 0) {
      out += support::Format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
      bytes.remove_prefix(1);
      continue;
    }
    std::string_view ch = bytes.substr(0, n);
    bytes.remove_prefix(n);
    switch (cp) {
      // The continue belongs to the enclosing while loop, so an escaped character skips the
      // printable test below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 7: out += "\\a"; continue;
      case 8: out += "\\b"; continue;
      case 12: out += "\\f"; continue;
      case 10: out += "\\n"; continue;
      case 13: out += "\\r"; continue;
      case 9: out += "\\t"; continue;
      case 11: out += "\\v"; continue;
      default: break;
    }
    if (printable(cp)) {
      out += ch;
    } else if (cp < 0x80) {
      out += support::Format("\\x{:02x}", cp);
    } else if (cp <= 0xffff) {
      out += support::Format("\\u{:04x}", cp);
    } else {
      out += support::Format("\\U{:08x}", cp);
    }
  }
  return out + "\"";
}

std::string_view dataNote(std::string_view symbol) {
  if (symbol == native::kArgc) return "captured argc";
  if (symbol == native::kArgv) return "captured argv";
  if (symbol == native::kPanicking) return "process-wide unwind flag";
  if (symbol == native::kPanicRecord) return "static panic record";
  if (symbol == native::kFrameRegion) return "call-frame shadow stack region";
  if (symbol == native::kFrameSp) return "frame stack cursor";
  if (symbol == native::kFrameDepth) return "live frame count";
  if (symbol == native::kFrameBaseBlock) return "frameBase() fat pointer";
  return {};
}

std::string objectName(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += "_at_";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ryn::generator::arm64
