// The syntax tree: 83 kinds of node, the category interfaces over them, the
// plain records held inside nodes, and the arena that owns every node.
//
// Nodes never move once made: later stages key side tables on a node's
// identity or on its address, so every node is allocated in an Arena and
// referred to by raw pointer. Lists hold pointers too, also for the records
// that belong to one list alone (a function's Params, a switch's Arms).
//
// A kind belongs to fixed categories, modelled as base classes: Expr (which
// Type refines), Decl, Stmt and Pattern, all deriving virtually from Node, so
// one Block converts both to Expr* and to Stmt* and has a single Node. Use
// As<T>, Is<T> and Cast<T> to go from a Node (or a category) to a kind or to
// another category; they dispatch on NodeKind.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ast/schema.h"
#include "support/arena.h"
#include "token/token.h"

namespace ryn::ast {

// The file of a node: the 64-bit FNV-1a hash of the file's logical path,
// shifted right by 24, so only its low 40 bits are ever set.
using FileID = uint64_t;
// FileID << 24 | a per-file number from 1; 0 means not numbered yet.
using NodeID = uint64_t;

struct Identity {
  ast::NodeID ID = 0;
};

class Node;
class Expr;
class Type;
class Decl;
class Stmt;
class Pattern;
#define RYN_AST_FORWARD(K, ...) struct K;
RYN_AST_NODE_KINDS(RYN_AST_FORWARD)
RYN_AST_RECORDS(RYN_AST_FORWARD)
#undef RYN_AST_FORWARD

enum class NodeKind : uint8_t {
#define RYN_AST_ENUM(K, ...) K,
  RYN_AST_NODE_KINDS(RYN_AST_ENUM)
#undef RYN_AST_ENUM
};

inline constexpr int kNodeKindCount = 0
#define RYN_AST_COUNT(K, ...) +1
    RYN_AST_NODE_KINDS(RYN_AST_COUNT)
#undef RYN_AST_COUNT
    ;

// The bare name of a kind ("CallExpr").
std::string_view KindName(NodeKind kind);

// What a ValueDecl declares.
enum class DeclKind : int64_t { DeclType = 0, DeclCon = 1, DeclMut = 2 };
// "DeclType", "DeclCon", "DeclMut"; "DeclKind?" for any other value.
std::string_view String(DeclKind kind);

// How a CatchExpr handles an error: propagate it, replace it by a default
// value, or run a block.
enum class CatchForm : int64_t { CPropagate = 0, CDefault = 1, CBlock = 2 };
// "CPropagate", "CDefault", "CBlock"; "CatchForm?" for any other value.
std::string_view String(CatchForm form);

// Category bits; a kind's categories are fixed by its base classes.
inline constexpr uint8_t kCategoryExpr = 1;
inline constexpr uint8_t kCategoryType = 2;
inline constexpr uint8_t kCategoryDecl = 4;
inline constexpr uint8_t kCategoryStmt = 8;
inline constexpr uint8_t kCategoryPattern = 16;

// Node has no virtual functions: a table pointer of its own would cost every
// node eight bytes, and the kinds already carry one for their virtual base.
// The node reaches its complete object through the offset its kind stores,
// and the Arena destroys a node as its kind.
class Node {
 public:
  Node& operator=(const Node&) = delete;

  NodeKind kind() const { return kind_; }
  ast::NodeID NodeID() const { return Identity.ID; }
  token::Span NodeSpan() const { return Span; }

  // The address of the node's complete object, of its kind's type.
  void* Complete() { return reinterpret_cast<std::byte*>(this) - complete_; }
  const void* Complete() const { return reinterpret_cast<const std::byte*>(this) - complete_; }

  ast::Identity Identity;
  token::Span Span;

 protected:
  Node() = default;
  // Only a node kind copies itself, and only for CloneNode.
  Node(const Node&) = default;
  // Only the Arena ends a node, through its kind's destructor.
  ~Node() = default;
  NodeKind kind_ = NodeKind::File;
  // How far the Node part lies from the start of the complete object.
  uint16_t complete_ = 0;
};
static_assert(sizeof(Node) == 24);

// What may stand in expression position, including all type syntax.
class Expr : public virtual Node {
 public:
  static constexpr uint8_t kCategory = kCategoryExpr;

 protected:
  Expr() = default;
};

// What may stand in type position; every Type is also an Expr.
class Type : public Expr {
 public:
  static constexpr uint8_t kCategory = kCategoryType;

 protected:
  Type() = default;
};

// What stands in a file's declaration list.
class Decl : public virtual Node {
 public:
  static constexpr uint8_t kCategory = kCategoryDecl;

 protected:
  Decl() = default;
};

class Stmt : public virtual Node {
 public:
  static constexpr uint8_t kCategory = kCategoryStmt;

 protected:
  Stmt() = default;
};

class Pattern : public virtual Node {
 public:
  static constexpr uint8_t kCategory = kCategoryPattern;

 protected:
  Pattern() = default;
};

#define RYN_AST_DECLARE_Ref(T, N) ::ryn::ast::T* N = nullptr;
// Every field has a default member initializer, so designated initializers
// of plain records may leave fields out without warnings.
#define RYN_AST_DECLARE_List(T, N) std::vector<::ryn::ast::T*> N{};
#define RYN_AST_DECLARE_Decorators(T, N) std::vector<::ryn::ast::T*> N{};
#define RYN_AST_DECLARE_Embed(T, N) ::ryn::ast::T N;
#define RYN_AST_DECLARE_Records(T, N) std::vector<::ryn::ast::T> N{};
#define RYN_AST_DECLARE_Text(T, N) std::string N{};
#define RYN_AST_DECLARE_Texts(T, N) std::vector<std::string> N{};
#define RYN_AST_DECLARE_Flag(T, N) bool N = false;
#define RYN_AST_DECLARE_LeadingFlag(T, N) bool N = false;
#define RYN_AST_DECLARE_Token(T, N) ::ryn::token::Kind N = ::ryn::token::Kind::Illegal;
#define RYN_AST_DECLARE_Enum(T, N) ::ryn::ast::T N = ::ryn::ast::T{};
#define RYN_AST_DECLARE_Int32(T, N) int32_t N = 0;
#define RYN_AST_DECLARE_Span(T, N) ::ryn::token::Span N{};
#define RYN_AST_DECLARE(CAT, T, N) RYN_AST_DECLARE_##CAT(T, N)

#define RYN_AST_RECORD_STRUCT(R) \
  struct R {                     \
    RYN_AST_FIELDS_##R(RYN_AST_DECLARE)   \
  };
RYN_AST_RECORDS(RYN_AST_RECORD_STRUCT)
#undef RYN_AST_RECORD_STRUCT

#define RYN_AST_BASES_N public virtual ::ryn::ast::Node
#define RYN_AST_BASES_E public ::ryn::ast::Expr
#define RYN_AST_BASES_ET public ::ryn::ast::Type
#define RYN_AST_BASES_ES public ::ryn::ast::Expr, public ::ryn::ast::Stmt
#define RYN_AST_BASES_S public ::ryn::ast::Stmt
#define RYN_AST_BASES_D public ::ryn::ast::Decl
#define RYN_AST_BASES_DS public ::ryn::ast::Decl, public ::ryn::ast::Stmt
#define RYN_AST_BASES_P public ::ryn::ast::Pattern

// The constructors and the destructor of a kind are defined once, in ast.cc:
// with virtual bases, inline ones would make every file that creates nodes
// emit each kind's vtables, constructors and destructors again.
#define RYN_AST_NODE_STRUCT(K, C)                         \
  struct K final : RYN_AST_BASES_##C {                    \
    static constexpr ::ryn::ast::NodeKind kKind = ::ryn::ast::NodeKind::K; \
    K();                                                  \
    K(const K&);                                          \
    ~K();                                                 \
    RYN_AST_FIELDS_##K(RYN_AST_DECLARE)                   \
  };
RYN_AST_NODE_KINDS(RYN_AST_NODE_STRUCT)
#undef RYN_AST_NODE_STRUCT

// The category bits of a kind.
template <class K>
constexpr uint8_t CategoriesOf() {
  return (std::is_base_of_v<Expr, K> ? kCategoryExpr : 0) |
         (std::is_base_of_v<Type, K> ? kCategoryType : 0) |
         (std::is_base_of_v<Decl, K> ? kCategoryDecl : 0) |
         (std::is_base_of_v<Stmt, K> ? kCategoryStmt : 0) |
         (std::is_base_of_v<Pattern, K> ? kCategoryPattern : 0);
}

inline constexpr uint8_t kKindCategories[] = {
#define RYN_AST_CATEGORIES(K, ...) CategoriesOf<K>(),
    RYN_AST_NODE_KINDS(RYN_AST_CATEGORIES)
#undef RYN_AST_CATEGORIES
};

inline uint8_t Categories(NodeKind kind) { return kKindCategories[static_cast<int>(kind)]; }

namespace detail {
// Category pointers of a node already known to belong to the category.
Expr* ToExpr(Node* node);
Type* ToType(Node* node);
Decl* ToDecl(Node* node);
Stmt* ToStmt(Node* node);
Pattern* ToPattern(Node* node);
[[noreturn]] void BadCast(const Node* node, std::string_view want);

template <class T>
std::string_view TypeName() {
  if constexpr (requires { T::kKind; }) {
    return KindName(T::kKind);
  } else if constexpr (std::is_same_v<T, Node>) {
    return "Node";
  } else if constexpr (std::is_same_v<T, Expr>) {
    return "Expr";
  } else if constexpr (std::is_same_v<T, Type>) {
    return "Type";
  } else if constexpr (std::is_same_v<T, Decl>) {
    return "Decl";
  } else if constexpr (std::is_same_v<T, Stmt>) {
    return "Stmt";
  } else {
    return "Pattern";
  }
}

template <class T>
T* Downcast(Node* node) {
  if constexpr (std::is_same_v<T, Node>) {
    return node;
  } else if constexpr (std::is_same_v<T, Expr>) {
    return ToExpr(node);
  } else if constexpr (std::is_same_v<T, Type>) {
    return ToType(node);
  } else if constexpr (std::is_same_v<T, Decl>) {
    return ToDecl(node);
  } else if constexpr (std::is_same_v<T, Stmt>) {
    return ToStmt(node);
  } else if constexpr (std::is_same_v<T, Pattern>) {
    return ToPattern(node);
  } else {
    // Node is a virtual base: reach the complete object first.
    return static_cast<T*>(node->Complete());
  }
}
}  // namespace detail

// True when the node is present and is a T (a kind, a category or Node).
template <class T>
bool Is(const Node* node) {
  if (node == nullptr) return false;
  if constexpr (std::is_same_v<T, Node>) {
    return true;
  } else if constexpr (requires { T::kKind; }) {
    return node->kind() == T::kKind;
  } else {
    return (Categories(node->kind()) & T::kCategory) != 0;
  }
}

// The node as a T, or nullptr when it is absent or not a T.
template <class T>
T* As(Node* node) {
  return Is<T>(node) ? detail::Downcast<T>(node) : nullptr;
}
template <class T>
const T* As(const Node* node) {
  return As<T>(const_cast<Node*>(node));
}

// The node as a T; stops the program when it is present but not a T.
// An absent node stays absent.
template <class T>
T* Cast(Node* node) {
  if (node == nullptr) return nullptr;
  if (!Is<T>(node)) detail::BadCast(node, detail::TypeName<T>());
  return detail::Downcast<T>(node);
}
template <class T>
const T* Cast(const Node* node) {
  return Cast<T>(const_cast<Node*>(node));
}

// Owns the nodes of a compilation; nodes live until the arena dies. Nodes
// are placed one after another in large blocks, so making a node costs no
// call to the allocator of its own.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  ~Arena();

  template <class K>
  K* New() {
    static_assert(std::is_final_v<K>, "Arena::New makes node kinds only");
    K* node = new (blocks_.Allocate(sizeof(K), alignof(K))) K();
    remember(node);
    return node;
  }

  // A copy of `node` with every field as it is, made in this arena.
  template <class K>
  K* Copy(const K& node) {
    static_assert(std::is_final_v<K>, "Arena::Copy makes node kinds only");
    K* copy = new (blocks_.Allocate(sizeof(K), alignof(K))) K(node);
    remember(copy);
    return copy;
  }

  size_t size() const { return chunks_.empty() ? 0 : (chunks_.size() - 1) * kChunkNodes + used_; }
  // The i-th node made here, in the order of making; i < size().
  Node* At(size_t i) const { return chunks_[i / kChunkNodes][i % kChunkNodes]; }

 private:
  // The nodes are listed for their destructors in chunks placed in the
  // arena's own blocks: a list that grew by doubling would copy itself and
  // touch twice its final size on the way.
  static constexpr size_t kChunkNodes = 4096;

  // Inline, as every node made passes here; a new chunk is rare and out of
  // line.
  void remember(Node* node) {
    if (used_ == kChunkNodes) [[unlikely]] newChunk();
    chunk_[used_++] = node;
  }
  [[gnu::noinline]] void newChunk() {
    chunk_ = static_cast<Node**>(blocks_.Allocate(kChunkNodes * sizeof(Node*), alignof(Node*)));
    chunks_.push_back(chunk_);
    used_ = 0;
  }
  void Release();

  std::vector<Node**> chunks_;  // in creation order, each of kChunkNodes
  size_t used_ = kChunkNodes;   // the entries taken in the last chunk
  Node** chunk_ = nullptr;      // the last chunk
  support::BlockAllocator blocks_;
};

// The declaration's Name; empty for an absent declaration.
std::string_view DeclName(const ValueDecl* decl);
// The name the item is bound to in the importing file: Local, else Name.
std::string_view LocalName(const ImportBinding& binding);
// True when every member is an IntLit or a StringLit (an absent member makes
// it false; no members gives true).
bool LiteralUnion(const UnionType& type);
// True for a compound assignment: Op is neither 0 nor Assign.
bool Compound(const AssignStmt& stmt);

}  // namespace ryn::ast
