#include "transform/lir/lir.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <typeinfo>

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

Node* cloneField(Arena& arena, Node* child) { return Clone(arena, child); }
std::vector<Node*> cloneField(Arena& arena, const std::vector<Node*>& list) {
  std::vector<Node*> out;
  out.reserve(list.size());
  for (Node* child : list) out.push_back(Clone(arena, child));
  return out;
}
std::vector<SwitchArm> cloneField(Arena& arena, const std::vector<SwitchArm>& arms) {
  std::vector<SwitchArm> out;
  out.reserve(arms.size());
  for (const SwitchArm& arm : arms) out.push_back({arm.Values, Clone(arena, arm.Body)});
  return out;
}
template <typename T>
T cloneField(Arena&, const T& value) {
  return value;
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

void printNode(std::string& out, const Node* node, int depth) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  if (node == nullptr) {
    out += "<absent>\n";
    return;
  }
  Printer p;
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
  for (const Node* child : p.children) printNode(out, child, depth + 1);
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

#define RYN_LIR_VERIFY_FIELD(category, name)          \
  check(n, RYN_LIR_CAT_##category{}, #name, n->name); \
  each(n->name);

  // A child: the leaves that most operands are (slot reads and constants)
  // are checked in their parent's frame, without one of their own.
  [[gnu::always_inline]] void child(Node* node) {
    if (node == nullptr) return;
    if (node->Kind == kind) reached(node);
    auto each = [](auto&&) {};
    switch (node->Kind) {
      case NodeKind::Get: {
        auto* n = node->As<Get>();
        RYN_LIR_FIELDS_Get(RYN_LIR_VERIFY_FIELD)
        return;
      }
      case NodeKind::Const: {
        [[maybe_unused]] auto* n = node->As<Const>();
        RYN_LIR_FIELDS_Const(RYN_LIR_VERIFY_FIELD)
        return;
      }
      default:
        inner(node);
    }
  }

  [[gnu::always_inline]] void children(Node* node) {
    auto each = [&](auto&& field) __attribute__((always_inline)) {
      using T = std::decay_t<decltype(field)>;
      if constexpr (std::is_same_v<T, Node*>) {
        child(field);
      } else if constexpr (std::is_same_v<T, std::vector<Node*>>) {
        for (Node* c : field) child(c);
      } else if constexpr (std::is_same_v<T, std::vector<SwitchArm>>) {
        for (const SwitchArm& arm : field) {
          if (arm.Body == nullptr) problem(node, "arm without a body");
          child(arm.Body);
        }
      }
    };
    switch (node->Kind) {
#define RYN_LIR_VERIFY_KIND(kind)                 \
  case NodeKind::kind: {                          \
    [[maybe_unused]] auto* n = node->As<kind>();  \
    enter(n);                                     \
    RYN_LIR_FIELDS_##kind(RYN_LIR_VERIFY_FIELD)   \
    leave(n);                                     \
    return;                                       \
  }
      RYN_LIR_NODE_KINDS(RYN_LIR_VERIFY_KIND)
#undef RYN_LIR_VERIFY_KIND
    }
    problems.push_back("unknown node kind " + std::to_string(static_cast<int>(node->Kind)));
  }
#undef RYN_LIR_VERIFY_FIELD

  void target(const Node* at, LabelID label) {
    for (LabelID l : labels) {
      if (l == label) return;
    }
    problem(at, "label " + std::to_string(label) + " names no enclosing Block or Loop");
  }

  // A node's label, before its children: the blocks and loops name theirs
  // for the nodes inside, and a branch's must be among them. Chosen by the
  // node's type within the one dispatch on its kind.
  template <typename T>
  void enter(T*) {}
  void enter(Block* n) { labels.push_back(n->Label); }
  void enter(Loop* n) { labels.push_back(n->Label); }
  void enter(Br* n) { target(n, n->Label); }
  void enter(BrIf* n) { target(n, n->Label); }
  template <typename T>
  void leave(T*) {}
  void leave(Block*) { labels.pop_back(); }
  void leave(Loop*) { labels.pop_back(); }

  void visit(Node* node) {
    if (node == nullptr) return;
    if (node->Kind == kind) reached(node);
    inner(node);
  }
  // A node already told of: its label, then its children.
  [[gnu::noinline]] void inner(Node* node) { children(node); }
};

}  // namespace

void each_node::UnhandledKind(const Node* node) {
  support::Fatal("lir", "Walk: unhandled node " + TypeName(*node));
}

void Walk(Node* node, const std::function<void(Node*)>& visit) { EachNode(node, visit); }

void ForEachChild(Node* node, const std::function<void(Node*)>& visit) {
  if (node != nullptr) each_node::eachChild(node, visit);
}

Node* Clone(Arena& arena, const Node* node) {
  if (node == nullptr) return nullptr;
  switch (node->Kind) {
#define RYN_LIR_CLONE_FIELD(category, name) copy->name = cloneField(arena, n->name);
#define RYN_LIR_CLONE_KIND(kind)                       \
  case NodeKind::kind: {                               \
    [[maybe_unused]] auto* n = node->As<kind>();       \
    auto* copy = arena.New<kind>(node->Meta);          \
    RYN_LIR_FIELDS_##kind(RYN_LIR_CLONE_FIELD)         \
    return copy;                                       \
  }
    RYN_LIR_NODE_KINDS(RYN_LIR_CLONE_KIND)
#undef RYN_LIR_CLONE_KIND
#undef RYN_LIR_CLONE_FIELD
  }
  support::Fatal("lir", "Clone: unhandled node " + TypeName(*node));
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
  Verifier v{fn, fn.Slots.size(), {}, {}, kind, each};
  v.labels.reserve(16);  // nesting seldom goes deeper: no growth per function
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

const Function* Module::Find(std::string_view name) const {
  for (const Function& f : Functions) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

Place Module::PlaceOf(NodeID id) const {
  if (FillPlaces) {
    auto fill = std::move(FillPlaces);
    FillPlaces = nullptr;
    fill(Places);
  }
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
