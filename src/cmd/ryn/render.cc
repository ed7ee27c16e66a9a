/*
 * Turns resolved diagnostics into terminal text. renderDiagnostics resolves them and passes them
 * to renderResolvedList, which decides on colour once, picks the source for each entry and calls
 * renderResolved; that prints the heading, the location and, through PrintExcerpt, the source line
 * with its carets, then repeats the last two for related places. Text from the user's files and
 * paths goes through EscapeUnprintable before it is painted, so the only raw escape sequences
 * written are the colour constants below.
 */
#include "cmd/ryn/render.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "driver/system.h"
#include "support/quote.h"

namespace ryn::cmd {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kRed = "\x1b[1m\x1b[31m";
constexpr std::string_view kGreen = "\x1b[1m\x1b[32m";
constexpr std::string_view kYellow = "\x1b[1m\x1b[33m";
constexpr std::string_view kBlue = "\x1b[1m\x1b[34m";
constexpr std::string_view kCyan = "\x1b[1m\x1b[36m";

// The text wrapped in a colour sequence and a reset; an empty text stays bare.
std::string Paint(bool color, std::string_view sequence, std::string_view text) {
  if (!color || text.empty()) return std::string(text);
  std::string out;
  out.reserve(sequence.size() + text.size() + kReset.size());
  out += sequence;
  out += text;
  out += kReset;
  return out;
}

// Severity 1 is yellow, 2 and 3 are cyan, and any other value falls back to red.
std::string_view SeverityColor(int severity) {
  switch (severity) {
    case 1: return kYellow;
    case 2:
    case 3: return kCyan;
    default: return kRed;
  }
}

// The printed width of a number, counting a minus sign: 120 gives 3 and -12 gives 3. Negative
// values are divided as they are, because negating the smallest int64_t would overflow.
int Digits(int64_t n) {
  int digits = 1;
  while (n >= 10 || n <= -10) {
    n /= 10;
    ++digits;
  }
  return n < 0 ? digits + 1 : digits;
}

// Whether an excerpt of `src` can be shown at `offset`.
bool CanExcerpt(const token::LineMap* lines, std::string_view src, int64_t offset) {
  // An offset equal to the size is accepted, so a diagnostic at the very end of the input still
  // gets an excerpt.
  return lines != nullptr && !src.empty() && offset >= 0 &&
         offset <= static_cast<int64_t>(src.size());
}

// Of a long line only this many bytes around the caret are shown, so that
// each diagnostic prints a bounded excerpt however long its line is.
constexpr int64_t kExcerptWidth = 160;

// In UTF-8 every byte of a character after its first has the form 10xxxxxx.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bar line, the numbered source line and the caret line. The line text
// is user input: unprintable bytes are escaped (tabs kept), and the caret
// line is laid out against the escaped text.
void PrintExcerpt(std::FILE* out, bool color, const token::LineMap& lines, token::Span span,
                  int64_t line, int64_t column, int gutter, std::string_view caretColor) {
  std::string pad(static_cast<size_t>(gutter), ' ');
  std::string bar = Paint(color, kBlue, "|");
  std::string_view text = lines.LineText(span.Start);
  auto size = static_cast<int64_t>(text.size());
  // An empty span still gets one caret.
  int64_t carets = std::max<int64_t>(span.End - span.Start, 1);
  int64_t room = size - column + 1;
  // A span that runs on to later lines is cut at the end of this one: with 20 bytes and column 15,
  // room is 6, so a 30-byte span gets 6 carets. When the column lies past the line's end, room is
  // not positive and the cap below applies instead.
  if (room > 0 && carets > room) carets = room;

  // The window of the line that is shown: the whole line when it is short,
  // otherwise kExcerptWidth bytes from a little before the caret, cut at
  // character boundaries and marked with "..." where the line goes on.
  int64_t caretAt = std::clamp<int64_t>(column - 1, 0, size);
  int64_t begin = 0, end = size;
  if (size > kExcerptWidth) {
    // A quarter of the window goes before the caret, unless the line ends too soon. For a line of
    // 1000 bytes, column 501 gives caretAt 500 and shows bytes 460 to 620, while column 991 shows
    // 840 to 1000. begin never exceeds caretAt, which the substr lengths below rely on.
    begin = std::max<int64_t>(0, std::min(caretAt - kExcerptWidth / 4, size - kExcerptWidth));
    end = begin + kExcerptWidth;
    while (begin > 0 && IsContinuationByte(text[begin])) --begin;
    while (end < size && IsContinuationByte(text[end])) --end;
  }
  std::string_view before = text.substr(begin, caretAt - begin);
  std::string shown = begin > 0 ? "..." : "";
  std::string lead = support::EscapeUnprintable(before, true);
  // Measured after escaping and including the leading "...", since the carets have to line up with
  // what is printed, not with the source bytes.
  int64_t leadWidth = static_cast<int64_t>(shown.size() + lead.size());
  shown += lead;
  int64_t caretWidth = carets;
  if (caretAt < end) {
    // The marked part also stops at the window's end, so a span longer than the window can't ask
    // for bytes beyond it.
    int64_t under = std::min(carets, end - caretAt);
    std::string marked = support::EscapeUnprintable(text.substr(caretAt, under), true);
    // An escaped byte prints as several characters and gets a caret under each of them.
    caretWidth = std::max<int64_t>(static_cast<int64_t>(marked.size()), 1);
    shown += marked;
    shown += support::EscapeUnprintable(text.substr(caretAt + under, end - caretAt - under), true);
  } else {
    // Here caretAt equals the line's size: the window always reaches past a caret that lies inside
    // the line. No text stands above the carets, so only the width cap limits them.
    caretWidth = std::min<int64_t>(carets, kExcerptWidth);
  }
  if (end < size) shown += "...";
  // Within the line the caret column counts the bytes before it; when it
  // lies past the line's end, those bytes after the text count as well.
  int64_t beyond = std::max<int64_t>(column - 1 - size, 0);
  // With a line of 10 bytes and column 14, the lead is 10 wide and beyond is 3, so 13 spaces put
  // the caret in column 14. The cap keeps a far-off column from producing a huge line.
  std::string caretLine(static_cast<size_t>(leadWidth + std::min(beyond, kExcerptWidth)), ' ');
  caretLine.append(static_cast<size_t>(caretWidth), '^');
  fmt::print(out, " {} {}\n", pad, bar);
  fmt::print(out, " {} {} {}\n", Paint(color, kBlue, fmt::format("{:>{}}", line, gutter)), bar,
             shown);
  fmt::print(out, " {} {} {}\n", pad, bar, Paint(color, caretColor, caretLine));
}

void PrintLocation(std::FILE* out, bool color, std::string_view path, int64_t line,
                   int64_t column) {
  fmt::print(out, "  {} {}\n", Paint(color, kBlue, "-->"),
             Paint(color, kDim,
                   fmt::format("{}:{}:{}", support::EscapeUnprintable(path), line, column)));
}

}  // namespace

// The order of the tests decides conflicts: NO_COLOR beats both forcing variables, and those beat
// TERM=dumb and the check of the stream itself.
bool colorEnabled(std::FILE* out) {
  if (!driver::Getenv("NO_COLOR").empty()) return false;
  std::string force = driver::Getenv("RYN_FORCE_COLOR");
  if (!force.empty() && force != "0") return true;
  if (driver::Getenv("CLICOLOR_FORCE") == "1") return true;
  if (driver::Getenv("TERM") == "dumb") return false;
  int fd = out == nullptr ? -1 : fileno(out);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // Pipes and regular files are not character devices, so redirected output stays plain unless
  // colour is forced.
  return S_ISCHR(st.st_mode);
}

void renderResolved(std::FILE* out, std::string_view path, std::string_view src,
                    const token::LineMap* lines, bool color, const driver::ResolvedDiag& diag) {
  std::string_view severityColor = SeverityColor(diag.Severity);
  // Messages carry names, paths and literals from the user's files.
  fmt::print(out, "{}: {}\n", Paint(color, severityColor, driver::SeverityWord(diag.Severity)),
             Paint(color, kBold, support::EscapeUnprintable(diag.Message)));

  int64_t line = diag.Range.Start.Line, column = diag.Range.Start.Col;
  if (line == 0 && lines != nullptr) {
    token::LineColumn p = lines->Position(diag.Span.Start);
    line = p.Line;
    column = p.Column;
  }
  PrintLocation(out, color, path, line, column);

  if (CanExcerpt(lines, src, diag.Span.Start)) {
    int gutter = Digits(line);
    PrintExcerpt(out, color, *lines, diag.Span, line, column, gutter, severityColor);

    for (const driver::ResolvedRelated& rel : diag.Related) {
      fmt::print(out, "{}: {}\n", Paint(color, kCyan, "note"),
                 rel.Message.empty() ? std::string("related location")
                                     : support::EscapeUnprintable(rel.Message));
      std::string_view relPath = path, relSrc = src;
      const token::LineMap* relLines = lines;
      // A related place without its own source belongs to the diagnostic's source and uses its
      // path, text and line map. One that has a source but no path is still shown under the
      // diagnostic's path.
      if (!rel.Src.empty()) {
        relSrc = rel.Src;
        relLines = rel.LineMap.get();
        if (!rel.Path.empty()) relPath = rel.Path;
      }
      int64_t relLine = rel.Range.Start.Line, relColumn = rel.Range.Start.Col;
      if (relLine == 0 && relLines != nullptr) {
        token::LineColumn p = relLines->Position(rel.Span.Start);
        relLine = p.Line;
        relColumn = p.Column;
      }
      PrintLocation(out, color, relPath, relLine, relColumn);
      if (CanExcerpt(relLines, relSrc, rel.Span.Start)) {
        PrintExcerpt(out, color, *relLines, rel.Span, relLine, relColumn,
                     std::max(Digits(relLine), gutter), kCyan);
      }
    }
  }
  fmt::print(out, "\n");
}

int renderResolvedList(std::FILE* out, const std::vector<driver::ResolvedDiag>& diags,
                       std::string_view fallbackPath, std::string_view fallbackSrc, size_t dropped) {
  bool color = colorEnabled(out);
  std::unique_ptr<token::LineMap> fallbackLines;
  int printed = 0;
  for (const driver::ResolvedDiag& diag : diags) {
    if (printed == kMaxRenderedDiagnostics) break;
    std::string_view src = diag.Src;
    const token::LineMap* lines = diag.LineMap.get();
    // The fallback map is built for the first diagnostic that needs it and shared by the rest. A
    // diagnostic whose own line map is null keeps it null and is printed without an excerpt.
    if (diag.Src.empty() && lines != nullptr && !fallbackSrc.empty()) {
      if (!fallbackLines) {
        fallbackLines = std::make_unique<token::LineMap>(token::NewLineMap(fallbackSrc));
      }
      src = fallbackSrc;
      lines = fallbackLines.get();
    }
    std::string_view path = diag.Path.empty() ? fallbackPath : std::string_view(diag.Path);
    renderResolved(out, path, src, lines, color, diag);
    ++printed;
  }
  // With 120 diagnostics kept, 5 dropped and 100 printed, the note reports 25 more.
  if (auto left = static_cast<int64_t>(diags.size() + dropped) - printed; left > 0) {
    fmt::print(out, "{}: {} more {} not shown\n\n", Paint(color, kCyan, "note"), left,
               left == 1 ? "diagnostic" : "diagnostics");
  }
  // The full total, not the number printed, so the cap on output does not lower the count a caller
  // gets.
  return static_cast<int>(diags.size() + dropped);
}

int renderDiagnostics(std::FILE* out, const transform::Context& ctx, std::string_view fallbackPath,
                      std::string_view fallbackSrc, const driver::DiagList& diags, size_t dropped) {
  return renderResolvedList(out, driver::ResolveDiags(ctx, {}, diags), fallbackPath, fallbackSrc,
                            dropped);
}

std::string diagnosticsJSON(const transform::Context& ctx,
                            const std::vector<parser::Diagnostic>& parseDiags,
                            const driver::DiagList& diags) {
  return driver::MarshalDiagnostics(driver::ResolveDiagsJSON(ctx, parseDiags, diags));
}

void writeDiagSummary(std::FILE* out, int count, std::string_view path) {
  bool color = colorEnabled(out);
  if (count == 0) {
    fmt::print(out, "{}: {}\n", Paint(color, kGreen, "ok"), support::EscapeUnprintable(path));
    return;
  }
  std::string sentence = count == 1 ? std::string("aborting due to 1 previous error")
                                     : fmt::format("aborting due to {} previous errors", count);
  fmt::print(out, "{}: {}\n", Paint(color, kRed, "error"), Paint(color, kBold, sentence));
}

}  // namespace ryn::cmd
