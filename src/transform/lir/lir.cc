#include "transform/lir/lir.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "ast/ast.h"
#include "support/fatal.h"
#include "transform/lir/each_node.h"
#include "transform/lir/module.h"
#include "transform/lir/used_globals.h"
#include "transform/lir/verify.h"

namespace ryn::transform::lir {

static_assert(std::is_same_v<NodeID, ast::NodeID>);

namespace {

// The dynamic type name of a node, for the message of a broken invariant.
std::string TypeName(const Node& node) {
  const char* mangled = typeid(node).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

std::string_view String(OpKind op) {
  switch (op) {
#define RYN_LIR_OP_TEXT(name, number, text) \
  case OpKind::name:                        \
    return text;
    RYN_LIR_OPS(RYN_LIR_OP_TEXT)
#undef RYN_LIR_OP_TEXT
  }
  return "invalid";
}

std::string_view KindName(NodeKind kind) {
  switch (kind) {
#define RYN_LIR_KIND_NAME(name) \
  case NodeKind::name:          \
    return #name;
    RYN_LIR_NODE_KINDS(RYN_LIR_KIND_NAME)
#undef RYN_LIR_KIND_NAME
  }
  return "invalid";
}

namespace {

// A copy of one node whose child fields still point at the original's
// children; Clone then replaces them one by one.
Node* shallowCopy(Arena& arena, const Node* node) {
  switch (node->Kind) {
#define RYN_LIR_COPY_FIELD(category, name) copy->name = n->name;
#define RYN_LIR_COPY_KIND(kind)                  \
  case NodeKind::kind: {                         \
    [[maybe_unused]] auto* n = node->As<kind>(); \
    auto* copy = arena.New<kind>(node->Meta);    \
    RYN_LIR_FIELDS_##kind(RYN_LIR_COPY_FIELD)    \
    return copy;                                 \
  }
    RYN_LIR_NODE_KINDS(RYN_LIR_COPY_KIND)
#undef RYN_LIR_COPY_KIND
#undef RYN_LIR_COPY_FIELD
  }
  support::Fatal("lir", "Clone: unhandled node " + TypeName(*node));
}

// The printer writes scalars on the node's line and children below it.
struct Printer {
  std::string out;
  std::vector<const Node*> children;

  void field(const char* name, const Node* child) {
    (void)name;
    children.push_back(child);
  }
  void field(const char*, const std::vector<Node*>& list) {
    children.insert(children.end(), list.begin(), list.end());
  }
  void field(const char*, const std::vector<SwitchArm>& arms) {
    for (const SwitchArm& arm : arms) {
      children.push_back(arm.Body);
    }
  }
  void field(const char* name, int64_t value) { out += fmt(name, std::to_string(value)); }
  void field(const char* name, Index value) { out += fmt(name, std::to_string(value)); }
  void field(const char* name, bool value) {
    if (value) out += std::string(" ") + name;
  }
  void field(const char* name, OpKind op) { out += fmt(name, std::string(String(op))); }
  void field(const char* name, const std::string& text) { out += fmt(name, quote(text)); }
  void field(const char* name, const std::vector<std::string>& texts) {
    std::string list;
    for (const std::string& t : texts) list += (list.empty() ? "" : ",") + quote(t);
    out += fmt(name, "[" + list + "]");
  }
  void field(const char* name, const std::vector<FieldPair>& pairs) {
    std::string list;
    for (const FieldPair& p : pairs) {
      list += (list.empty() ? "" : ",") + std::to_string(p.Dst) + "<-" + std::to_string(p.Src);
    }
    out += fmt(name, "[" + list + "]");
  }

  static std::string fmt(const char* name, const std::string& value) {
    return std::string(" ") + name + "=" + value;
  }
  static std::string quote(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
};

// One node's line, its children gathered for the caller.
void printLine(std::string& out, const Node* node, Printer& p) {
  switch (node->Kind) {
#define RYN_LIR_PRINT_FIELD(category, name) p.field(#name, n->name);
#define RYN_LIR_PRINT_KIND(kind)                  \
  case NodeKind::kind: {                          \
    [[maybe_unused]] auto* n = node->As<kind>();  \
    RYN_LIR_FIELDS_##kind(RYN_LIR_PRINT_FIELD)    \
    break;                                        \
  }
    RYN_LIR_NODE_KINDS(RYN_LIR_PRINT_KIND)
#undef RYN_LIR_PRINT_KIND
#undef RYN_LIR_PRINT_FIELD
    default:
      support::Fatal("lir", "Print: unhandled node " + TypeName(*node));
  }
  out += std::string(KindName(node->Kind)) + " ty=" + std::to_string(node->Type()) +
         " src=" + std::to_string(node->Src()) + p.out + "\n";
}

// Prints from an explicit stack, not by recursion: a tree is as deep as the
// program's nesting.
void printNode(std::string& out, const Node* root, int rootDepth) {
  std::vector<std::pair<const Node*, int>> pending{{root, rootDepth}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    out.append(static_cast<size_t>(depth) * 2, ' ');
    if (node == nullptr) {
      out += "<absent>\n";
      continue;
    }
    Printer p;
    printLine(out, node, p);
    for (size_t i = p.children.size(); i-- > 0;) pending.push_back({p.children[i], depth + 1});
  }
}

// Category tags for the verifier, which must tell a slot from a plain integer.
struct CatChild {};
struct CatSlot {};
struct CatOther {};
#define RYN_LIR_CAT_Child CatChild
#define RYN_LIR_CAT_Maybe CatOther
#define RYN_LIR_CAT_List CatOther
#define RYN_LIR_CAT_Arms CatOther
#define RYN_LIR_CAT_Slot CatSlot
#define RYN_LIR_CAT_Label CatOther
#define RYN_LIR_CAT_Int CatOther
#define RYN_LIR_CAT_Type CatOther
#define RYN_LIR_CAT_Text CatOther
#define RYN_LIR_CAT_Texts CatOther
#define RYN_LIR_CAT_Op CatOther
#define RYN_LIR_CAT_Flag CatOther
#define RYN_LIR_CAT_Pairs CatOther

struct Verifier {
  const Fn& fn;
  // The slot count, read once: the list's size takes a division, and every
  // slot field of the tree is tested against it.
  size_t slots;
  std::vector<std::string> problems;
  std::vector<LabelID> labels;  // of the enclosing Blocks and Loops
  NodeKind kind;  // the kind of the nodes `reached` is told of
  absl::FunctionRef<void(Node*)> reached;

  void problem(const Node* at, const std::string& text) {
    problems.push_back(std::string(KindName(at->Kind)) + ": " + text);
  }
  // The tests run on every field of every node and stay inline; the
  // messages are built out of line, only for a broken body.
  [[gnu::always_inline]] void check(const Node* at, CatChild, const char* name, Node* child) {
    if (child == nullptr) [[unlikely]] missing(at, name);
  }
  [[gnu::always_inline]] void check(const Node* at, CatSlot, const char* name, SlotID slot) {
    if (slot < 0 || static_cast<size_t>(slot) >= slots) [[unlikely]] notSlot(at, name, slot);
  }
  [[gnu::noinline, gnu::cold]] void missing(const Node* at, const char* name) {
    problem(at, std::string("missing ") + name);
  }
  [[gnu::noinline, gnu::cold]] void notSlot(const Node* at, const char* name, SlotID slot) {
    problem(at, std::string(name) + " " + std::to_string(slot) + " is not a slot");
  }
  template <typename Cat, typename T>
  void check(const Node*, Cat, const char*, const T&) {}

  // The nodes still to check, from an explicit stack rather than by
  // recursion (a tree is as deep as the program's nesting); a Block or Loop
  // is pushed a second time, marked, below its children, so that its label
  // leaves scope when they are done.
  struct Pending {
    Node* node;
    bool leaving;
  };
  std::vector<Pending> pending;

#define RYN_LIR_VERIFY_FIELD(category, name)          \
  check(n, RYN_LIR_CAT_##category{}, #name, n->name); \
  each(n->name);

  // A node's fields are checked and its present children pushed, in
  // reverse, so that they come off the stack in field order.
  void children(Node* node) {
    size_t first = 0;  // where the children start, above a leaving mark
    auto each = [&](auto&& field) __attribute__((always_inline)) {
      using T = std::decay_t<decltype(field)>;
      if constexpr (std::is_same_v<T, Node*>) {
        if (field != nullptr) pending.push_back({field, false});
      } else if constexpr (std::is_same_v<T, std::vector<Node*>>) {
        for (Node* c : field) {
          if (c != nullptr) pending.push_back({c, false});
        }
      } else if constexpr (std::is_same_v<T, std::vector<SwitchArm>>) {
        for (const SwitchArm& arm : field) {
          if (arm.Body == nullptr) problem(node, "arm without a body");
          else pending.push_back({arm.Body, false});
        }
      }
    };
    switch (node->Kind) {
#define RYN_LIR_VERIFY_KIND(kind)                 \
  case NodeKind::kind: {                          \
    [[maybe_unused]] auto* n = node->As<kind>();  \
    enter(n);                                     \
    first = pending.size();                       \
    RYN_LIR_FIELDS_##kind(RYN_LIR_VERIFY_FIELD)   \
    break;                                        \
  }
      RYN_LIR_NODE_KINDS(RYN_LIR_VERIFY_KIND)
#undef RYN_LIR_VERIFY_KIND
      default:
        problems.push_back("unknown node kind " + std::to_string(static_cast<int>(node->Kind)));
        return;
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  }
#undef RYN_LIR_VERIFY_FIELD

  // From the innermost label out: a branch most often leaves or repeats a
  // construct close around it, and deep nesting then costs no scan per level.
  void target(const Node* at, LabelID label) {
    for (size_t i = labels.size(); i-- > 0;) {
      if (labels[i] == label) return;
    }
    problem(at, "label " + std::to_string(label) + " names no enclosing Block or Loop");
  }

  // A node's label, before its children: the blocks and loops name theirs
  // for the nodes inside (and are met again, leaving, after them), and a
  // branch's must be among them. Chosen by the node's type within the one
  // dispatch on its kind.
  template <typename T>
  void enter(T*) {}
  void enter(Block* n) { scope(n->Label); }
  void enter(Loop* n) { scope(n->Label); }
  void enter(Br* n) { target(n, n->Label); }
  void enter(BrIf* n) { target(n, n->Label); }
  void scope(LabelID label) {
    labels.push_back(label);
    pending.push_back({nullptr, true});
  }

  void visit(Node* root) {
    if (root == nullptr) return;
    pending.push_back({root, false});
    while (!pending.empty()) {
      Pending next = pending.back();
      pending.pop_back();
      if (next.leaving) {
        labels.pop_back();
        continue;
      }
      if (next.node->Kind == kind) reached(next.node);
      children(next.node);
    }
  }
};

}  // namespace

std::vector<Node*>& each_node::PendingNodes() {
  thread_local std::vector<Node*> pending;
  return pending;
}

void each_node::UnhandledKind(const Node* node) {
  support::Fatal("lir", "Walk: unhandled node " + TypeName(*node));
}

void Walk(Node* node, const std::function<void(Node*)>& visit) { EachNode(node, visit); }

void ForEachChild(Node* node, const std::function<void(Node*)>& visit) {
  if (node != nullptr) each_node::eachChild(node, visit);
}

// Copies from an explicit stack of the child fields still to copy, not by
// recursion (a tree is as deep as the program's nesting), in the order a
// recursive copy would make the nodes: a node, then its children in field
// order.
Node* Clone(Arena& arena, const Node* node) {
  if (node == nullptr) return nullptr;
  Node* root = shallowCopy(arena, node);
  std::vector<Node**> pending;
  auto push = [&pending](Node*& child) { pending.push_back(&child); };
  ForEachChildRef(root, push);
  std::reverse(pending.begin(), pending.end());
  // A field lives in its node (a list in the node's vector, which is not
  // resized again): its address holds while the copy goes on.
  while (!pending.empty()) {
    Node** field = pending.back();
    pending.pop_back();
    *field = shallowCopy(arena, *field);
    const size_t first = pending.size();
    ForEachChildRef(*field, push);
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  }
  return root;
}

Fn CloneFn(Arena& arena, const Fn& fn) {
  Fn copy = fn;
  copy.Body = static_cast<Block*>(Clone(arena, fn.Body));
  return copy;
}

std::string Print(const Node* node) {
  std::string out;
  printNode(out, node, 0);
  return out;
}

std::string PrintFn(const Fn& fn) {
  std::string out = "fn " + fn.Name + " result=" + std::to_string(fn.Result) + " params=[";
  for (size_t i = 0; i < fn.Params.size(); i++) {
    out += (i ? "," : "") + std::to_string(fn.Params[i]);
  }
  out += "]\n";
  for (size_t i = 0; i < fn.Slots.size(); i++) {
    out += "  slot " + std::to_string(i) + " " + fn.Slots[i].Name + " ty=" +
           std::to_string(fn.Slots[i].Type) + "\n";
  }
  printNode(out, fn.Body, 1);
  return out;
}

std::vector<std::string> Verify(const Fn& fn) {
  return VerifyEach(fn, NodeKind::Block, [](Node*) {});
}

std::vector<std::string> VerifyEach(const Fn& fn, NodeKind kind, absl::FunctionRef<void(Node*)> each) {
  Verifier v{fn, fn.Slots.size(), {}, {}, kind, each, {}};
  // Nesting seldom goes deeper: no growth per function.
  v.labels.reserve(16);
  v.pending.reserve(64);
  if (fn.Body == nullptr) {
    v.problems.push_back(fn.Name + ": no body");
    return v.problems;
  }
  for (SlotID p : fn.Params) {
    if (p < 0 || static_cast<size_t>(p) >= fn.Slots.size()) {
      v.problems.push_back("parameter " + std::to_string(p) + " is not a slot");
    }
  }
  v.visit(fn.Body);
  return v.problems;
}

Arena::~Arena() {
  for (Node* node : owning_) node->~Node();
}

namespace {
std::atomic<uint64_t> functionsIndexed{0};
}  // namespace

uint64_t FunctionsIndexed() { return functionsIndexed.load(std::memory_order_relaxed); }

const Function* Module::Find(std::string_view name) const {
  auto lookup = [&]() -> const Function* {
    auto it = FindIndex.find(absl::string_view(name.data(), name.size()));
    if (it == FindIndex.end()) return nullptr;
    return &Functions[it->second];
  };
  bool fresh = FindIndexData == Functions.data() && FindIndexSize == Functions.size();
  if (fresh) {
    const Function* f = lookup();
    // A hit on a function renamed since then indexes the list again.
    if (f == nullptr || f->Name == name) return f;
  }
  functionsIndexed.fetch_add(Functions.size(), std::memory_order_relaxed);
  FindIndex.clear();
  FindIndex.reserve(Functions.size());
  for (size_t i = 0; i < Functions.size(); i++) FindIndex.try_emplace(Functions[i].Name, static_cast<uint32_t>(i));
  FindIndexData = Functions.data();
  FindIndexSize = Functions.size();
  return lookup();
}

Place Module::PlaceOf(NodeID id) const {
  auto it = Places.find(id >> kNodeNumberBits);
  if (id == 0 || it == Places.end()) return {};
  size_t n = id & ((uint64_t{1} << kNodeNumberBits) - 1);
  if (n >= it->second.Ranges.size()) return {};
  auto [start, end] = it->second.Ranges[n];
  if (end == 0) return {};  // never recorded
  return {it->second.File, token::Span{start, end}};
}

absl::flat_hash_set<std::string> UsedGlobals(const Module& program) {
  absl::flat_hash_set<std::string> used;
  for (const Function& f : program.Functions) {
    if (f.Body == nullptr || f.Body->Body == nullptr) continue;
    Walk(f.Body->Body, [&](Node* node) {
      if (auto* g = node->As<GlobalGet>()) used.insert(g->Name);
      if (auto* g = node->As<GlobalSet>()) used.insert(g->Name);
    });
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const Global& g : program.Globals) {
      if (!g.AddrOf.empty() && used.contains(g.Name) && used.insert(g.AddrOf).second) grew = true;
    }
  }
  return used;
}

}  // namespace ryn::transform::lir
