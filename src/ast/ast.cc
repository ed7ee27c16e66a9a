/*
 * Defines the out-of-line parts of the syntax tree: construction of every node kind, the arena's
 * moves and teardown, the casts from a node to a category, and small helpers over names and
 * operators. The constructor of a kind records its kind and the distance from its Node part back
 * to the object's start. Category casts and teardown rest on that record, since Node has no
 * virtual functions. The name and offset tables expand the same kind list as NodeKind, so the
 * kind's number indexes them directly.
 */
#include "ast/ast.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "ast/fields.h"
#include "support/fatal.h"

namespace ryn::ast {

// Node is a virtual base, so its place depends on the kind; the constructor measures it on the
// finished layout. The defaulted copy takes over both values, which stay right because a copy has
// the same kind.
#define RYN_AST_NODE_MEMBERS(K, ...)                                                \
  K::K() {                                                                          \
    kind_ = kKind;                                                                  \
    complete_ = static_cast<uint16_t>(reinterpret_cast<std::byte*>(static_cast<Node*>(this)) - \
                                      reinterpret_cast<std::byte*>(this));          \
  }                                                                                 \
  K::K(const K&) = default;          \
  K::~K() = default;
RYN_AST_NODE_KINDS(RYN_AST_NODE_MEMBERS)
#undef RYN_AST_NODE_MEMBERS

Arena::Arena(Arena&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      used_(other.used_),
      chunk_(other.chunk_),
      blocks_(std::move(other.blocks_)) {
  // A full count with no chunk makes the next remember() in the emptied arena start a new chunk
  // instead of writing through a null pointer.
  other.chunks_.clear();
  other.used_ = kChunkNodes;
  other.chunk_ = nullptr;
}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this == &other) return *this;
  // Ends the nodes held so far; once the members are overwritten, nothing could reach them to run
  // their destructors.
  Release();
  chunks_ = std::move(other.chunks_);
  used_ = other.used_;
  chunk_ = other.chunk_;
  blocks_ = std::move(other.blocks_);
  other.chunks_.clear();
  other.used_ = kChunkNodes;
  other.chunk_ = nullptr;
  return *this;
}

Arena::~Arena() { Release(); }

void Arena::Release() {
  for (size_t c = 0; c < chunks_.size(); c++) {
    // Only the last chunk may be partly filled: 5000 nodes give 4096 in the first chunk and 904 in
    // the second.
    size_t count = c + 1 == chunks_.size() ? used_ : kChunkNodes;
    for (size_t i = 0; i < count; i++) {
      // Node's destructor is neither public nor virtual, so the visit supplies the kind whose
      // destructor frees the strings and vectors in the fields.
      fields::VisitKind(*chunks_[c][i], [](auto& kind) {
        using K = std::remove_cvref_t<decltype(kind)>;
        kind.~K();
      });
    }
  }
  chunks_.clear();
  used_ = kChunkNodes;
  chunk_ = nullptr;
  // Must come after the loop, because both the nodes and the chunk arrays listing them lie in
  // these blocks.
  blocks_.Release();
}

std::string_view KindName(NodeKind kind) {
  static constexpr std::string_view kNames[] = {
#define RYN_AST_NAME(K, ...) #K,
      RYN_AST_NODE_KINDS(RYN_AST_NAME)
#undef RYN_AST_NAME
  };
  auto i = static_cast<size_t>(kind);
  if (i >= std::size(kNames)) support::Fatal("ast", fmt::format("node kind {} out of range", i));
  return kNames[i];
}

std::string_view String(DeclKind kind) {
  switch (kind) {
    case DeclKind::DeclType: return "DeclType";
    case DeclKind::DeclCon: return "DeclCon";
    case DeclKind::DeclMut: return "DeclMut";
  }
  return "DeclKind?";
}

std::string_view String(CatchForm form) {
  switch (form) {
    case CatchForm::CPropagate: return "CPropagate";
    case CatchForm::CDefault: return "CDefault";
    case CatchForm::CBlock: return "CBlock";
  }
  return "CatchForm?";
}

namespace detail {
namespace {
// Where each category's part lies in a kind's complete object, so that a
// conversion is a look-up instead of a dispatch on the kind. The first base
// of a kind starts its object; a kind's second base (the Stmt of a
// declaration or an expression that is also a statement) follows the first,
// which holds nothing but its virtual-table pointer. Tests compare every
// entry with the compiler's own conversion; -1 is "not of the category".
struct Bases {
  int8_t expr, type, decl, stmt, pattern;
};
// With 8-byte pointers, a kind of bases ES has its Expr at 0 and its Stmt at 8.
constexpr int8_t kSecond = sizeof(void*);
constexpr Bases kBasesN{-1, -1, -1, -1, -1};
constexpr Bases kBasesE{0, -1, -1, -1, -1};
constexpr Bases kBasesET{0, 0, -1, -1, -1};
constexpr Bases kBasesES{0, -1, -1, kSecond, -1};
constexpr Bases kBasesS{-1, -1, -1, 0, -1};
constexpr Bases kBasesD{-1, -1, 0, -1, -1};
constexpr Bases kBasesDS{-1, -1, 0, kSecond, -1};
constexpr Bases kBasesP{-1, -1, -1, -1, 0};

constexpr Bases kKindBases[] = {
#define RYN_AST_KIND_BASES(K, C) kBases##C,
    RYN_AST_NODE_KINDS(RYN_AST_KIND_BASES)
#undef RYN_AST_KIND_BASES
};

template <class C, int8_t Bases::*Part>
C* ToCategory(Node* node) {
  // Offsets count from the complete object, not from the Node part, hence the step through
  // Complete() below.
  int8_t at = kKindBases[static_cast<size_t>(node->kind())].*Part;
  if (at < 0) return nullptr;
  return reinterpret_cast<C*>(static_cast<std::byte*>(node->Complete()) + at);
}
}  // namespace

Expr* ToExpr(Node* node) { return ToCategory<Expr, &Bases::expr>(node); }
Type* ToType(Node* node) { return ToCategory<Type, &Bases::type>(node); }
Decl* ToDecl(Node* node) { return ToCategory<Decl, &Bases::decl>(node); }
Stmt* ToStmt(Node* node) { return ToCategory<Stmt, &Bases::stmt>(node); }
Pattern* ToPattern(Node* node) { return ToCategory<Pattern, &Bases::pattern>(node); }

void BadCast(const Node* node, std::string_view want) {
  support::Fatal("ast", fmt::format("cannot cast {} node to {}", KindName(node->kind()), want));
}
}  // namespace detail

std::string_view DeclName(const ValueDecl* decl) {
  return decl == nullptr ? std::string_view() : std::string_view(decl->Name);
}

std::string_view LocalName(const ImportBinding& binding) {
  return binding.Local.empty() ? binding.Name : binding.Local;
}

bool LiteralUnion(const UnionType& type) {
  for (const Type* member : type.Members) {
    if (!Is<IntLit>(member) && !Is<StringLit>(member)) return false;
  }
  return true;
}

bool Compound(const AssignStmt& stmt) {
  // Token fields start as Illegal, so a statement whose Op was never set does not count as
  // compound.
  return stmt.Op != token::Kind::Illegal && stmt.Op != token::Kind::Assign;
}

}  // namespace ryn::ast
