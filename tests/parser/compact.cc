/*
 * Renders a syntax tree as one line of text. Node finds the concrete type of a node and hands it
 * to Record, which walks the fields and asks Value for the text of each. Value calls back into
 * Node or Record for nested content, so the recursion follows the tree. An empty string from Value
 * is the signal to leave a field out. The span switch and the offset are set when the Printer is
 * built and hold for the whole tree.
 */
#include "compact.h"

#include <type_traits>

#include "ast/fields.h"
#include "support/quote.h"

namespace ryn::parser::testing {

namespace {

using ast::fields::Category;

// Quoting keeps text apart from the spaces, braces and equals signs of the format: `stdio.h` stays
// bare, while `std/io` is quoted for its slash. Empty text counts as not plain.
std::string Text(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '@' || c == '$';
    plain = plain && ok;
  }
  return plain ? std::string(text) : support::Quote(text);
}

class Printer {
 public:
  Printer(bool spans, int64_t offset) : spans_(spans), offset_(offset) {}

  std::string Node(const ast::Node* node) {
    if (node == nullptr) return "nil";
    std::string out;
    ast::fields::VisitKind(*node, [&](const auto& kind) {
      using K = std::remove_cvref_t<decltype(kind)>;
      out = Record(ast::fields::Fields<K>::kName, kind, kind.Span, true);
    });
    return out;
  }

 private:
  template <class R>
  std::string Record(std::string_view name, const R& record, token::Span span, bool isNode) {
    std::vector<std::string> parts;
    int texts = 0;
    std::string onlyText;
    ast::fields::Fields<R>::Each(record, [&](auto tag, std::string_view field, const auto& value) {
      constexpr Category c = decltype(tag)::kCategory;
      std::string v = Value<c>(value);
      if (v.empty()) return;
      if constexpr (c == Category::Text) {
        ++texts;
        onlyText = v;
      }
      parts.push_back(std::string(field) + "=" + v);
    });
    std::string out(name);
    if (isNode && spans_) out += "@" + SpanText(span);
    // The short form needs the one field left to be a Text. With spans on, a printed NameSpan is a
    // second part, so such a node keeps its braces.
    if (parts.size() == 1 && texts == 1) return out + ":" + onlyText;
    out += "{";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += " ";
      out += parts[i];
    }
    return out + "}";
  }

  // The printed value, or "" when the field is left out.
  template <Category C, class V>
  std::string Value(const V& value) {
    if constexpr (C == Category::Ref) {
      return value == nullptr ? "" : Node(value);
    } else if constexpr (C == Category::List || C == Category::Decorators) {
      if (value.empty()) return "";
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += " ";
        // A null element prints as "nil", which keeps its place in the list, whereas a null Ref
        // field is dropped.
        out += Node(value[i]);
      }
      return out + "]";
    } else if constexpr (C == Category::Embed) {
      return Node(&value);
    } else if constexpr (C == Category::Records) {
      if (value.empty()) return "";
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += " ";
        using R = std::remove_cvref_t<decltype(value[i])>;
        // These records are not nodes, so no "@" span follows the name; a span they hold is
        // printed as an ordinary field, as in `ImportBinding{Span=9-19 ...}`.
        out += Record(ast::fields::Fields<R>::kName, value[i], token::Span{}, false);
      }
      return out + "]";
    } else if constexpr (C == Category::Text) {
      return value.empty() ? "" : Text(value);
    } else if constexpr (C == Category::Texts) {
      if (value.empty()) return "";
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += " ";
        out += support::Quote(value[i]);
      }
      return out + "]";
    } else if constexpr (C == Category::Flag || C == Category::LeadingFlag) {
      return value ? "true" : "";
    } else if constexpr (C == Category::Token) {
      return value == token::Kind::Illegal ? "" : std::string(token::String(value));
    } else if constexpr (C == Category::Enum) {
      return std::string(ast::String(value));
    } else if constexpr (C == Category::Int32) {
      return std::to_string(value);
    } else {
      // Spans of names are shown only with the node spans.
      if (!spans_ || value == token::Span{}) return "";
      return SpanText(value);
    }
  }

  std::string SpanText(token::Span span) const {
    return std::to_string(span.Start - offset_) + "-" + std::to_string(span.End - offset_);
  }

  bool spans_;
  int64_t offset_;
};

}  // namespace

std::string Compact(const ast::Node* node, bool spans, int64_t offset) {
  return Printer(spans, offset).Node(node);
}

}  // namespace ryn::parser::testing
