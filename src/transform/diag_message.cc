// The messages of diagnostics: the formatter that fills a kind's format from
// its row in diag_kinds.h, and the few kinds whose text branches on a field.
#include <cstdio>
#include <cstdlib>

#include "support/quote.h"
#include "transform/diag.h"

namespace ryn::transform {

namespace {

// Stops the process on a mismatch between a format and its arguments, so that a wrong message is
// never returned. The precision arguments are needed because a string_view need not end in a null
// byte.
[[noreturn]] void BadFormat(std::string_view format, std::string_view why) {
  std::fprintf(stderr, "diag: message format \"%.*s\": %.*s\n", static_cast<int>(format.size()), format.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

}  // namespace

// Pairs placeholders with arguments strictly from left to right: `%s` copies a text, `%q` quotes
// it and `%d` prints an integer. Argument text is not scanned again, so a percent sign inside a
// type name is harmless. There is no escape for a percent sign: `%%` aborts as an unknown
// placeholder.
std::string FormatMessage(std::string_view format, std::initializer_list<MessageArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const MessageArg* next = args.begin();
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    // A percent sign that ends the format has no verb after it and is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (next == args.end()) BadFormat(format, "more placeholders than fields");
    const MessageArg& arg = *next++;
    switch (verb) {
      case 's':
      case 'q':
        // A null Text marks an integer argument, so this pointer alone tells the two sorts apart.
        if (arg.Text == nullptr) BadFormat(format, "a text placeholder takes an integer");
        out += verb == 's' ? *arg.Text : support::Quote(*arg.Text);
        break;
      case 'd':
        if (arg.Text != nullptr) BadFormat(format, "an integer placeholder takes a text");
        out += std::to_string(arg.Number);
        break;
      default: BadFormat(format, "unknown placeholder");
    }
  }
  if (next != args.end()) BadFormat(format, "more fields than placeholders");
  return out;
}

std::string MessageOf(const NotAssignable& d) {
  // ArgIndex counts from zero and the message from one: index 0 reads "argument 1". A Context that
  // matches none of these tests gets the assignment wording.
  if (d.Context == "arg") return FormatMessage("argument %d has type %s, expected %s", {d.ArgIndex + 1, d.From, d.To});
  if (d.Context == "field") return FormatMessage("field %q has type %s, expected %s", {d.FieldName, d.From, d.To});
  if (d.Context == "cast") return FormatMessage("cannot cast %s to %s", {d.From, d.To});
  return FormatMessage("cannot assign %s to %s", {d.From, d.To});
}

std::string MessageOf(const CTwinDerive& d) {
  if (!d.Field.empty()) {
    return FormatMessage("cannot derive %s from %s: field %s %s", {d.Which, d.Operand, d.Field, d.Reason});
  }
  return FormatMessage("cannot derive %s from %s: %s", {d.Which, d.Operand, d.Reason});
}

std::string MessageOf(const FrameBoundEscape& d) {
  std::string out = FormatMessage("frame-bound pointer %s escapes via %s", {d.Type, d.Context});
  // The suggestion is joined on after formatting, so an empty one leaves no dangling semicolon.
  if (!d.Suggest.empty()) out += "; " + d.Suggest;
  return out;
}

std::string MessageOf(const MarkWellKnownUnknownRef& d) {
  if (d.Name.empty()) return "markWellKnown takes one bare reference name — :<markWellKnown(Optional)";
  return FormatMessage(
      "unknown well-known reference %q; the references are Optional, Result, Array, Range, Writer, and Template",
      {d.Name});
}

std::string MessageOf(const NonExhaustiveMatch& d) {
  std::string out = "non-exhaustive match; missing ";
  for (size_t i = 0; i < d.Missing.size(); i++) {
    if (i > 0) out += ", ";
    out += d.Missing[i];
  }
  return out;
}

std::string MessageOf(const LoopJumpOutsideLoop& d) {
  if (!d.Label.empty()) {
    // Label is passed twice because each placeholder uses up one argument.
    return FormatMessage("`%s #%s` must target a label on an enclosing loop — no ancestor loop carries `#%s`",
                         {d.Stmt, d.Label, d.Label});
  }
  return FormatMessage("`%s` is only allowed inside a loop", {d.Stmt});
}

std::string MessageOf(const UnknownImportMember& d) {
  if (d.InCNamespace) return FormatMessage("the C namespace of %q has no member %q", {d.Path, d.Name});
  return FormatMessage("%q has no exported member %q", {d.Path, d.Name});
}

}  // namespace ryn::transform
