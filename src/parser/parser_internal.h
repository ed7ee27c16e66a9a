// The recursive-descent parser shared by the grammar files of this package.
// Every parsing function reads tokens only through the cursor operations and
// reports problems through diag or expect; none of them ever fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <iterator>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ast/ast.h"
#include "lexer/lexer.h"
#include "parser/parser.h"
#include "token/token.h"

namespace ryn::parser {

using token::Kind;
using token::Span;

// A token as the parsing functions read it: made from the stored token when
// the cursor is asked, with its text in the source.
struct Token {
  token::Kind Kind = Kind::Illegal;
  token::Span Span;
  std::string_view Lexeme;
};

// A run of "///" lines split by nothing but white space and line ends; its
// text is the lines without their "///" and one following space.
struct DocBlock {
  int64_t End;
  std::string Text;
};

// A declared name: plain (Name, NameSpan) or computed ("[e]", NameExpr).
struct DeclName {
  std::string Name;
  Span NameSpan;
  ast::Expr* NameExpr = nullptr;
};

// The answer of a forward scan from a token, when the scan's state at that
// token is its starting state, is the answer of a fresh scan started there:
// the scan records every such token it passes and settles them all with its
// final answer. Answers: -1 unknown, 0 false, 1 true.
struct ScanAnswers {
  std::vector<int8_t> Answers;
  std::vector<size_t> Passed;  // reused by every scan
};

class LookaheadMemo {
 public:
  LookaheadMemo(ScanAnswers& memo, size_t tokenCount) : memo_(memo) {
    if (memo_.Answers.empty()) memo_.Answers.assign(tokenCount + 1, -1);
    memo_.Passed.clear();
  }
  // The known answer at token i, or -1; records i as passed otherwise.
  int8_t reach(size_t i) {
    if (i < memo_.Answers.size() && memo_.Answers[i] >= 0) return memo_.Answers[i];
    memo_.Passed.push_back(i);
    return -1;
  }
  bool settle(bool answer) {
    for (size_t i : memo_.Passed) {
      if (i < memo_.Answers.size()) memo_.Answers[i] = answer ? 1 : 0;
    }
    return answer;
  }

 private:
  ScanAnswers& memo_;
};

// The elements of the lists being read, a list nested in another above the
// elements of the one around it. A list is gathered here and moved into a
// vector of its exact length once it is complete: it costs one allocation
// however long it grows, where a vector grown element by element allocates
// at each doubling and keeps the unused room of the last.
template <class T>
class ListStack {
 public:
  size_t mark() const { return items_.size(); }
  void push(T item) { items_.push_back(std::move(item)); }
  size_t count(size_t mark) const { return items_.size() - mark; }
  // The elements pushed since `mark`, which are removed from the stack.
  std::vector<T> take(size_t mark) {
    std::vector<T> out(std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(mark)),
                       std::make_move_iterator(items_.end()));
    items_.resize(mark);
    return out;
  }

 private:
  std::vector<T> items_;
};

class Parser {
 public:
  Parser(ast::Arena& arena, std::string_view src);

  ast::File* parseFile();
  void attachDocComments(ast::File* file);
  std::vector<Diagnostic> takeDiagnostics() { return std::move(diags_); }
  size_t droppedDiagnostics() const { return dropped_; }

 private:
  friend class DepthGuard;
  friend class ChainGuard;

  // ---- cursor (parser.cc)
  // The cursor reads only the significant tokens: trivia is dropped when the
  // parser is made, leaving behind the line-end flags and documentation runs.
  Token tokenAt(size_t i) const {
    if (i >= toks_.size()) return end_;
    const lexer::SigToken& t = toks_[i];
    int64_t end = int64_t{t.Start} + t.Length;
    if (t.Length == lexer::SigToken::kLong) [[unlikely]] end = lexer::SignificantResult::LongEnd(longEnds_, i);
    // Every stored token lies within the source: no bounds check is needed.
    return Token{t.Kind, Span{t.Start, end}, std::string_view(src_.data() + t.Start, end - t.Start)};
  }
  Kind kindAt(size_t i) const { return i < toks_.size() ? toks_[i].Kind : Kind::EOF_; }
  Token peek() const { return tokenAt(pos_); }
  Token peek2() const { return tokenAt(pos_ + 1); }
  Token peek3() const { return tokenAt(pos_ + 2); }
  Kind peek3Kind() const { return kindAt(pos_ + 2); }
  bool at(Kind kind) const { return kindAt(pos_) == kind; }
  // Inline: the parser steps over every token through one of these two.
  Token advance() {
    if (pos_ >= toks_.size()) {
      pos_ = toks_.size();
      return end_;
    }
    return tokenAt(pos_++);
  }
  Token expect(Kind kind) {
    if (pos_ < toks_.size() && toks_[pos_].Kind == kind) return tokenAt(pos_++);
    return expectMissed(kind);
  }
  // expect when the next token is not of the kind, or there is none.
  Token expectMissed(Kind kind);
  // Whether a line end or ";" stands between the last token read and the next.
  bool newlineAhead() const { return pos_ < toks_.size() && toks_[pos_].LineBefore != 0; }
  void gatherDocBlocks(const std::vector<lexer::Aside>& asides);
  void diag(Span span, std::string message);
  void recoverIfStuck(size_t start);
  // Counts the dropped ones too, so that a mark taken before speculative
  // parsing restores both: errors are dropped only once diags_ is full.
  size_t diagCount() const { return diags_.size() + dropped_; }
  void truncateDiags(size_t count) {
    if (count <= diags_.size()) {
      diags_.resize(count);
      dropped_ = 0;
    } else {
      dropped_ = count - diags_.size();
    }
  }

  // Nesting limit: the guarded functions call tooDeep() after entering; past
  // the limit they report once and skip the construct as one unit. The
  // thread's stack is watched as well, so that builds with large frames (the
  // sanitizers) or a small thread stack stop cleanly before overflowing it.
  bool tooDeep() const {
    return depth_ > kMaxNestingDepth ||
           reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stackFloor_;
  }
  Span skipTooDeep(bool restOfChain = false);

  template <class T>
  T* make(Span span) {
    T* node = arena_.New<T>();
    node->Span = span;
    return node;
  }
  ast::BadExpr* badExpr(Span span) { return make<ast::BadExpr>(span); }

  // ---- declarations (decl.cc)
  ast::Decl* parseDecl();
  std::vector<ast::CallExpr*> parseDecorators();
  void attachDecorators(ast::Node* decl, std::vector<ast::CallExpr*> decorators);
  DeclName parseDeclName();
  std::vector<ast::Param*> parseParamList();
  ast::Param* parseParam();
  ast::Param* parseReceiver();
  ast::FnDecl* parseFnDecl(bool exported, int64_t exportStart);
  ast::ValueDecl* parseVarDecl(bool exported, int64_t exportStart);
  ast::ValueDecl* parseTypeAliasDecl(bool exported, int64_t exportStart);
  ast::ValueDecl* parseStructDecl(bool exported, int64_t exportStart);
  ast::ValueDecl* parseEnumDecl(bool exported, int64_t exportStart);
  ast::ValueDecl* parseErrorDecl(bool exported, int64_t exportStart);
  ast::ValueDecl* parseInterfaceDecl(bool exported, int64_t exportStart);
  ast::StructExpr* parseStructExprBody(int64_t start);
  ast::Field* parseField();
  ast::EnumExpr* parseEnumExprBody(int64_t start);
  ast::Variant* parseVariant();
  ast::ErrorExpr* parseErrorExprBody(int64_t start, const std::string& name, Span nameSpan);
  ast::InterfaceExpr* parseInterfaceExprBody(int64_t start);
  ast::InterfaceMethod* parseInterfaceMethod();
  ast::FnTypeExpr* parseFnType();
  std::pair<std::vector<ast::Param*>, int64_t> parseFnTypeParamList();
  ast::Param* parseFnTypeParam();
  ast::Expr* parseFnExpr();
  ast::ArrayLit* parseArrayLitBody(int64_t start, ast::Type* elemType);

  // ---- C declarations, imports, file-scope conditionals (decl_file.cc)
  ast::CIncludeDecl* parseCIncludeDecl();
  ast::CStructDecl* parseCStructDecl();
  ast::CEnumDecl* parseCEnumDecl();
  ast::CUnionDecl* parseCUnionDecl();
  ast::CFnDecl* parseCFnDecl();
  bool atTopLevelEnd() const;
  ast::ImportDecl* parseImportDecl();
  ast::ExportListDecl* parseExportListDecl(int64_t start);
  ast::IfDecl* parseIfDecl();
  ast::ForDecl* parseForDecl();
  std::vector<ast::Decl*> parseDeclBlock();

  // ---- types (type.cc)
  ast::Type* parseType();
  ast::Type* parseErrorUnionType();
  ast::Type* parsePostfixType(ast::Type* base);
  ast::Type* parsePrefixType();
  ast::Type* parseTupleOrParenType();
  ast::Type* parseBracketType() { return parseBracketTypeWithOpts(true); }
  ast::Type* parseBracketTypeWithOpts(bool allowPostfix);
  ast::Type* parsePointerType();

  // ---- statements (stmt.cc)
  ast::Block* parseBlock();
  ast::Stmt* parseStmt();
  ast::Stmt* parseStmtInner();
  ast::ReturnStmt* parseReturnStmt();
  ast::DeferStmt* parseDeferStmt();
  ast::PanicStmt* parsePanicStmt();
  ast::RecoverStmt* parseRecoverStmt();
  ast::Stmt* parseDeferOrRecoverBody();
  ast::Stmt* parseBreakOrContinue();
  ast::Stmt* parseForStmt();
  ast::IfStmt* parseIfStmt();
  bool ifBindingAhead() const;
  ast::Expr* parseExpr() { return parseRange(); }
  ast::Expr* parseRange();
  bool atExprEnd() const;

  // ---- patterns and switch arms (pattern.cc)
  ast::SwitchStmt* parseSwitchStmt();
  ast::Arm* parseArm();
  ast::Pattern* parsePattern();
  ast::Pattern* parseIfPattern();
  ast::Pattern* parseBinderArg();
  ast::Pattern* parseBinderLike(bool ifTest);
  ast::CallPattern* parseCallPattern();
  ast::StructPattern* parseStructPattern();
  ast::TuplePattern* parseTuplePattern();
  std::vector<ast::Pattern*> parseBinderArgs();
  ast::TypePattern* tryTupleTypePattern();
  ast::Pattern* classifyPattern(ast::Expr* expr);
  bool callPatternAhead() const;
  bool identLParenAhead() const;
  bool identLBraceAhead() const;
  ast::Pattern* tooDeepPattern();

  // ---- expressions and operator precedence (expr.cc)
  ast::Expr* parseCondExpr();
  ast::Expr* parseBinary(int minLevel);
  ast::Expr* parseLogicalOr();
  ast::Expr* parseComparison();
  ast::Expr* parseShapeOfExpr();
  bool shapeofAhead() const;
  ast::Expr* parseErrorUnion();
  bool errorUnionSuccessAhead() const;
  ast::Expr* parseUnary();
  bool starStartsType() const;
  ast::Type* parseTypeExprNoCall();

  // ---- atoms, literals and templates (atom.cc)
  ast::Expr* parseAtom();
  // Single-token atoms shared by expressions and types: the current token
  // becomes the node.
  ast::Ident* parseIdent();
  ast::IntLit* parseIntLit();
  ast::StringLit* parseStringLit();
  ast::CharLit* parseCharLit();
  ast::Expr* parseLabelledBlock();
  ast::Expr* parseBracketExpr();
  ast::Expr* parseTemplateLit();

  // ---- postfix forms, calls, arrows, struct literals, catch (postfix.cc)
  ast::Expr* parsePostfix(ast::Expr* operand);
  ast::Expr* parseFieldExpr(ast::Expr* subject);
  ast::Expr* parseIndexExpr(ast::Expr* subject);
  ast::Expr* parseCallExpr(ast::Expr* callee);
  ast::Expr* parseCatchExpr(ast::Expr* subject);
  ast::StructLit* parseStructLit(ast::Expr* type);
  bool looksLikeArrowParams() const;
  bool emptyParenArrowAhead(size_t index) const;
  ast::ArrowExpr* parseArrowExpr();
  ast::Expr* parseParenOrTupleExpr();

  // The stack of the lists of one element type.
  template <class T>
  ListStack<T>& lists() {
    return std::get<ListStack<T>>(lists_);
  }

  // ---- comma lists (comma_list.h)
  template <class Element, class ParseElement>
  std::pair<std::vector<Element>, Token> parseCommaList(std::string_view plural,
                                                       std::string_view shortLabel,
                                                       std::string_view separator,
                                                       bool recoverStuck,
                                                       ParseElement parseElement);

  ast::Arena& arena_;
  std::string_view src_;
  // The significant tokens, each with its line flag, and the ends of the
  // few too long to keep their length in place.
  std::vector<lexer::SigToken> toks_;
  std::vector<std::pair<size_t, uint32_t>> longEnds_;
  std::vector<DocBlock> docBlocks_;  // in source order
  size_t pos_ = 0;
  std::vector<Diagnostic> diags_;
  // Errors, the lexer's included, past lexer::kMaxDiagnostics.
  size_t dropped_ = 0;
  bool allowStructLit_ = true;
  Token end_;
  int depth_ = 0;
  uintptr_t stackFloor_ = 0;
  // Tuple-type trials that failed, one bit per (first token index, struct
  // literals allowed): see tryTupleTypePattern.
  std::vector<uint8_t> failedTupleTrials_;
  // Answers of the forward scans of shapeofAhead and emptyParenArrowAhead
  // by token index (see LookaheadMemo): a scan that reaches a position
  // another scan has passed stops there, so long runs of template pieces or
  // of "()" lines are scanned once instead of once per element.
  mutable ScanAnswers shapeofMemo_;
  mutable ScanAnswers emptyParenArrowMemo_;
  // One past the index of the last "shapeof" token, 0 when there is none:
  // from there on no scan of shapeofAhead can answer true.
  size_t shapeofEnd_ = 0;
  std::tuple<ListStack<ast::Stmt*>, ListStack<ast::Expr*>, ListStack<ast::Param*>, ListStack<ast::Field*>,
             ListStack<ast::Variant*>, ListStack<ast::InterfaceMethod*>, ListStack<ast::CEnumVariant*>,
             ListStack<ast::Arm*>, ListStack<ast::StructLitField>>
      lists_;
};

// Counts one level of nesting for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(Parser& parser) : parser_(parser) { ++parser_.depth_; }
  ~DepthGuard() { --parser_.depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  Parser& parser_;
};

// Counts one level of nesting per link of a left-nested chain (`a + b + c`,
// `a.b.c`, `f()()`, `E!T!U`), for as long as it lives: the loop that reads
// the chain does not recurse, but every link deepens the tree by one, and
// each later pass walks that depth.
class ChainGuard {
 public:
  explicit ChainGuard(Parser& parser) : parser_(parser) {}
  ~ChainGuard() { parser_.depth_ -= links_; }
  ChainGuard(const ChainGuard&) = delete;
  ChainGuard& operator=(const ChainGuard&) = delete;

  // Counts one more link; true when it, or an operand read inside it, would
  // pass the nesting limit. Stopping at the link itself skips the rest of
  // the chain with one report.
  bool link() {
    ++links_;
    ++parser_.depth_;
    ++parser_.depth_;
    bool deep = parser_.tooDeep();
    --parser_.depth_;
    return deep;
  }

 private:
  Parser& parser_;
  int links_ = 0;
};

// True for the kinds that may begin a type in a type position.
bool startsType(Kind kind);
// True for the kinds that begin an expression statement.
bool expressionStarter(Kind kind);
// The binary operator of a compound assignment token ("+=" gives Plus).
std::pair<Kind, bool> compoundAssignOp(Kind kind);

}  // namespace ryn::parser
