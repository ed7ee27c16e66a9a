#include "ast/asttest/marshal.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "ast/fields.h"
#include "support/quote.h"

namespace ryn::ast::asttest {

namespace {

using fields::Category;

constexpr char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// A JSON string literal. Printable text is kept as UTF-8; other characters
// are escaped in forms every JSON reader accepts: the short escapes JSON has
// (\b \f \n \r \t), \u00XX for other control characters and for each byte
// that is not valid UTF-8, \uXXXX or a UTF-16 surrogate pair for the rest.
void AppendString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    unsigned char byte = static_cast<unsigned char>(text[0]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out += static_cast<char>(byte);
      text.remove_prefix(1);
      continue;
    }
    auto [rune, width] = support::DecodeRune(text);
    if (rune == 0xFFFD && width == 1) {
      AppendU4(out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(width);
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (support::IsPrint(rune)) {
      support::AppendRune(out, rune);
    } else if (rune == '\b') {
      out += "\\b";
    } else if (rune == '\f') {
      out += "\\f";
    } else if (rune == '\n') {
      out += "\\n";
    } else if (rune == '\r') {
      out += "\\r";
    } else if (rune == '\t') {
      out += "\\t";
    } else if (rune < 0x10000) {
      AppendU4(out, rune);
    } else {
      char32_t v = rune - 0x10000;
      AppendU4(out, 0xD800 + (v >> 10));
      AppendU4(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

// Writes without recursion: expanding a node writes its own text and leaves
// each child node as a task that is expanded in its place later, so deep trees
// cannot exhaust the call stack.
class Marshaler {
 public:
  explicit Marshaler(MarshalOptions options) : options_(options) {}

  support::Result<std::string> Run(const Node& root) {
    std::string result;
    std::vector<Task> stack = {{&root, 0, {}}};
    while (!stack.empty()) {
      Task task = std::move(stack.back());
      stack.pop_back();
      if (task.node == nullptr) {
        result += task.text;
        continue;
      }
      expansion_.clear();
      WriteNode(*task.node, task.level);
      Flush();
      for (auto it = expansion_.rbegin(); it != expansion_.rend(); ++it) {
        stack.push_back(std::move(*it));
      }
    }
    if (error_) return error_;
    result += '\n';
    return result;
  }

 private:
  // Text to append (node == nullptr), or a node to write at level.
  struct Task {
    const Node* node;
    int level;
    std::string text;
  };

  void Flush() {
    if (!out_.empty()) expansion_.push_back({nullptr, 0, std::move(out_)});
    out_.clear();
  }

  // A node record at indentation `level`: "$kind", the fields that precede
  // the span, the span, then the other fields.
  void WriteNode(const Node& node, int level) {
    fields::VisitKind(node, [&](const auto& kind) {
      using K = std::remove_cvref_t<decltype(kind)>;
      OpenRecord(fields::Fields<K>::kName, level);
      fields::Fields<K>::Each(kind, [&](auto tag, std::string_view name, const auto& value) {
        if constexpr (decltype(tag)::kCategory == Category::LeadingFlag) {
          WriteField(tag, name, value, level + 1);
        }
      });
      if (options_.IncludeSpans) {
        WriteField(fields::Tag<Category::Span>{}, "Span", kind.Span, level + 1);
      }
      fields::Fields<K>::Each(kind, [&](auto tag, std::string_view name, const auto& value) {
        if constexpr (decltype(tag)::kCategory != Category::LeadingFlag) {
          WriteField(tag, name, value, level + 1);
        }
      });
      CloseRecord(level);
    });
  }

  template <class R>
  void WriteRecord(const R& record, int level) {
    OpenRecord(fields::Fields<R>::kName, level);
    fields::Fields<R>::Each(record, [&](auto tag, std::string_view name, const auto& value) {
      WriteField(tag, name, value, level + 1);
    });
    CloseRecord(level);
  }

  // Indentation grows with the level only up to kMaxIndentLevel: a long
  // chain (an else-if chain nests one level per arm) would otherwise give
  // output, and memory, quadratic in its length. Deeper lines keep the
  // indentation of that level; the text stays the same JSON.
  static constexpr int kMaxIndentLevel = 100;
  void Indent(int level) {
    out_.append(2 * static_cast<size_t>(std::min(level, kMaxIndentLevel)), ' ');
  }

  void OpenRecord(std::string_view kind, int level) {
    out_ += "{\n";
    Indent(level + 1);
    out_ += "\"$kind\": ";
    AppendString(out_, kind);
  }

  void CloseRecord(int level) {
    out_ += '\n';
    Indent(level);
    out_ += '}';
  }

  template <class Tag, class V>
  void WriteField(Tag tag, std::string_view name, const V& value, int level) {
    if (Tag::kCategory == Category::Span && !options_.IncludeSpans) return;
    out_ += ",\n";
    Indent(level);
    AppendString(out_, name);
    out_ += ": ";
    WriteValue(tag, value, level);
  }

  template <class Elements, class WriteElement>
  void WriteList(const Elements& elements, int level, WriteElement write) {
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[\n";
    for (size_t i = 0; i < elements.size(); i++) {
      if (i > 0) out_ += ",\n";
      Indent(level + 1);
      write(elements[i], level + 1);
    }
    out_ += '\n';
    Indent(level);
    out_ += ']';
  }

  void WriteRef(const Node* node, int level) {
    if (node == nullptr) {
      out_ += "null";
      return;
    }
    Flush();
    expansion_.push_back({node, level, {}});
  }

  template <class Tag, class V>
  void WriteValue(Tag, const V& value, int level) {
    constexpr Category c = Tag::kCategory;
    if constexpr (c == Category::Ref) {
      WriteRef(value, level);
    } else if constexpr (c == Category::List || c == Category::Decorators) {
      WriteList(value, level, [&](const Node* element, int at) { WriteRef(element, at); });
    } else if constexpr (c == Category::Embed) {
      WriteRef(&value, level);
    } else if constexpr (c == Category::Records) {
      WriteList(value, level, [&](const auto& record, int at) { WriteRecord(record, at); });
    } else if constexpr (c == Category::Text) {
      AppendString(out_, value);
    } else if constexpr (c == Category::Texts) {
      WriteList(value, level, [&](const std::string& text, int) { AppendString(out_, text); });
    } else if constexpr (c == Category::Flag || c == Category::LeadingFlag) {
      out_ += value ? "true" : "false";
    } else if constexpr (c == Category::Token) {
      AppendString(out_, token::String(value));
    } else if constexpr (c == Category::Enum) {
      AppendString(out_, String(value));
    } else if constexpr (c == Category::Int32) {
      out_ += fmt::format("{}", value);
    } else if constexpr (c == Category::Span) {
      WriteSpan(value);
    }
  }

  void WriteSpan(const token::Span& span) {
    if (!options_.IncludeSpans) {
      if (!error_) {
        error_ = support::Error::New("internal: span value reached value() with IncludeSpans=false");
      }
      return;
    }
    out_ += fmt::format("{{\"Start\": {}, \"End\": {}}}", span.Start, span.End);
  }

  MarshalOptions options_;
  std::string out_;              // the text of the node being expanded
  std::vector<Task> expansion_;  // its pieces, in output order
  support::Error error_;
};

}  // namespace

support::Result<std::string> MarshalWith(const Node* node, MarshalOptions options) {
  if (node == nullptr) return support::Error::New("unsupported value kind invalid");
  return Marshaler(options).Run(*node);
}

}  // namespace ryn::ast::asttest
