// The records kept in the compilation context's tables: the target, the
// well-known declarations, sugar records, instances of generic functions and
// witness tables, and the per-node overlays of solver results.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "ast/ast.h"
#include "support/fs.h"
#include "token/token.h"
#include "transform/intern/layout.h"
#include "transform/intern/pool.h"
#include "transform/node_facts.h"
#include "transform/ordered.h"
#include "transform/symbols.h"

namespace ryn::transform {

// The compilation target. NewContext sets {"wasm", "wasm32"}; the driver
// replaces it (architectures "wasm32", "x86-64", "arm64").
struct TargetInfo {
  std::string OS{};
  std::string Arch{};

  // 8-byte words for "x86-64" and "arm64", 4-byte words otherwise.
  intern::Layout Layout() const;
};

// Whether the validate pass checks the signature of `main`.
enum class EntryKind : int64_t { EntryProgram = 0, EntryNoMain = 1 };

// The declarations marked well-known; each may be absent.
struct WellKnownDecls {
  ast::ValueDecl* Optional = nullptr;
  ast::ValueDecl* Result = nullptr;
  ast::ValueDecl* Array = nullptr;
  ast::ValueDecl* Range = nullptr;
  ast::ValueDecl* Writer = nullptr;
  ast::ValueDecl* Template = nullptr;

  // The field named `name` (one of the six words), or null for any other name.
  ast::ValueDecl** Ref(std::string_view name);
};

// Optional sugar: T? written, Optional called. Error-union sugar: E!T
// written, Result called.
enum class SugarKind : int64_t { Optional = 0, ErrorUnion = 1 };

struct SugarInfo {
  SugarKind Kind = SugarKind::Optional;
  token::Span Span;
  bool HasErrorSet = false;
  ast::CallExpr* Call = nullptr;  // the synthesized call expression
};

// The package a file belongs to.
struct FilePackageRef {
  std::shared_ptr<const support::FS> FS{};
  std::string Name{};
  std::string Version{};
  bool HasBuiltIns = false;
  bool HasInlineMarkers = false;
};

// How a one-argument conversion call moves between a C pointer or an integer
// and an optional; None is the value read for a call not recorded.
enum OptionalCastKind : uint8_t {
  OptionalCastNone = 0,
  OptionalCastFromCPtr = 1,  // Optional(P)(c): a C pointer becomes an optional pointer
  OptionalCastToCPtr = 2,    // a C pointer type applied to an optional pointer
  OptionalCastFromInt = 3,   // Optional(E)(n): an integer becomes an optional payload-free enum
};

struct MonomorphInstance;
struct Witness;

// Solver results keyed by node; the context holds one, and every instance
// its own.
struct Overlays {
  NodeFacts<Index> NodeType{};
  absl::flat_hash_map<ast::CallExpr*, MonomorphInstance*> CallTargets{};
  absl::flat_hash_map<ast::CallExpr*, std::vector<MonomorphInstance*>> UnionCallTargets{};
  absl::flat_hash_map<ast::IndexExpr*, ast::CallExpr*> IndexCallSubst{};
  absl::flat_hash_map<ast::ForInStmt*, ast::CallExpr*> ForInCallSubst{};
  absl::flat_hash_map<ast::ForInStmt*, ast::CallExpr*> ForInLenSubst{};
  absl::flat_hash_map<ast::AssignStmt*, ast::CallExpr*> IndexSetSubst{};
  // The three below stay absent until the solver writes them.
  std::optional<absl::flat_hash_map<ast::BinaryExpr*, ast::Expr*>> BinaryCallSubst;
  std::optional<absl::flat_hash_map<ast::AssignStmt*, ast::CallExpr*>> CompoundCallSubst;
  std::optional<absl::flat_hash_map<ast::CatchExpr*, ast::Expr*>> CatchSubst;
  absl::flat_hash_map<ast::NodeID, Witness*> Witnesses{};
  NodeFacts<uint8_t> KnownConds{};  // 1 when the condition is known true, 0 false
  NodeSet DeadNodes;
};

// The identity of one instance of a generic function.
struct MonomorphKey {
  ast::ValueDecl* Decl = nullptr;
  Index Recv = 0;     // the receiver type; 0 for none
  SeqIndex Args = 0;  // the known arguments

  friend bool operator==(const MonomorphKey&, const MonomorphKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const MonomorphKey& k) {
    return H::combine(std::move(h), k.Decl, k.Recv, k.Args);
  }
};

using ClosureMap = OrderedMap<ast::ArrowExpr*, ClosureInfo*>;

struct MonomorphInstance {
  ast::ValueDecl* Decl = nullptr;
  SeqIndex Args = 0;
  Index Recv = 0;
  std::vector<Index> RecvBindings{};
  std::vector<Index> ParamTypes{};
  Index Return = 0;
  Index Result = 0;
  ClosureMap Closures{};  // the instance's own closure records
  Index ConcreteReturn = 0;
  absl::flat_hash_map<ast::NodeID, Index> KnownIdents{};
  transform::Overlays Overlays{};  // the instance's own results
};

enum class WitnessKind : uint8_t { WitnessMethod = 0, WitnessClosure = 1 };
enum class WitnessSlotKind : uint8_t { SlotMethod = 0, SlotValue = 1 };

struct WitnessSlot {
  WitnessSlotKind Kind = WitnessSlotKind::SlotMethod;
  ast::ValueDecl* Decl = nullptr;  // a method slot: the method
  Index Recv = 0;                  // the receiver type
  SeqIndex Args = 0;               // the argument types
  std::string Name{};                // a value slot: the captured name
  Index Type = 0;                  // a value slot: the value's type
  ast::Node* CapDecl = nullptr;    // a value slot: the captured binding's declaring node
};

// The key of an interned witness table.
struct WitnessKey {
  std::string Subject{};
  std::string Slots{};

  friend bool operator==(const WitnessKey&, const WitnessKey&) = default;
  friend auto operator<=>(const WitnessKey&, const WitnessKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const WitnessKey& k) {
    return H::combine(std::move(h), k.Subject, k.Slots);
  }
};

// A method dispatch table, or the value slots of a closure (one per
// capture, in capture order, with the tuple of the capture types as
// Selector).
struct Witness {
  WitnessKind Kind = WitnessKind::WitnessMethod;
  Index Subject = 0;
  Index Selector = 0;
  std::vector<WitnessSlot> Slots{};
  std::vector<std::string> SlotTargets{};  // the emitted function name per slot

  // The key of the table. Types enter it by pool index and methods by their
  // declaration's identity, so that two distinct types that print alike (two
  // structs named Point in two files) never share a table. Kind, Selector,
  // slot names and SlotTargets are not part of it.
  WitnessKey Key(const intern::Pool& pool) const;
};

}  // namespace ryn::transform
