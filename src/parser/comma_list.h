// The one routine for braced, comma-separated lists of records: it owns the
// braces, the separators, the trailing-separator layout rule and the progress
// guarantee; the caller gives the element parser and the wording.
#pragma once

#include "parser/parser_internal.h"

namespace ryn::parser {

// list = "{" [ elem { "," elem } [ "," ] ] "}"
//   { x: i32, y: i32 }
//   {
//     Red,
//     Green,
//   }
// A list is multi-line when a line end comes right after "{"; a multi-line
// list needs a trailing separator and a single-line list must not have one.
template <class Element, class ParseElement>
std::pair<std::vector<Element>, Token> Parser::parseCommaList(std::string_view plural,
                                                             std::string_view shortLabel,
                                                             std::string_view separator,
                                                             bool recoverStuck,
                                                             ParseElement parseElement) {
  expect(Kind::LBrace);
  bool multiLine = newlineAhead();
  ListStack<Element>& elements = lists<Element>();
  size_t mark = elements.mark();
  bool separated = false;
  while (!at(Kind::RBrace) && !at(Kind::EOF_)) {
    size_t start = pos_;
    if (elements.count(mark) != 0 && !separated) {
      const Token& t = peek();
      diag(t.Span, "expected " + std::string(separator) + " between " + std::string(plural) +
                       ", got " + std::string(token::String(t.Kind)));
    }
    // Read before it is pushed: reading it may push the elements of lists
    // nested in it.
    Element element = parseElement();
    elements.push(std::move(element));
    separated = false;
    if (at(Kind::Comma)) {
      advance();
      separated = true;
    }
    if (recoverStuck) recoverIfStuck(start);
  }
  Token close = expect(Kind::RBrace);
  if (elements.count(mark) != 0) {
    if (multiLine && !separated) {
      diag(close.Span, "multi-line " + std::string(shortLabel) + " must end with a trailing " +
                           std::string(separator));
    } else if (!multiLine && separated) {
      diag(close.Span, "single-line " + std::string(shortLabel) + " must not have a trailing " +
                           std::string(separator));
    }
  }
  return {elements.take(mark), close};
}

}  // namespace ryn::parser
