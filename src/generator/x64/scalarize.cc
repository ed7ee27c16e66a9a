// Struct locals split into one slot per field.
#include "generator/x64/scalarize.h"

#include <algorithm>
#include <string>
#include <vector>

#include "generator/x64/abi.h"
#include "generator/x64/inplace.h"
#include "generator/x64/scalar.h"
#include "transform/lir/each_node.h"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
namespace intern = transform::intern;
using lir::Node;
using lir::NodeKind;
using lir::SlotID;

// The most fields a split slot has: each one wants a register of its own.
constexpr size_t kMaxFields = 8;

// A value computed from slots and constants alone, with nothing that could
// be seen if it were computed earlier or later.
bool pureValue(const Node* e) {
  if (e->As<lir::Get>() != nullptr || e->As<lir::Const>() != nullptr) return true;
  if (auto* f = e->As<lir::FieldGet>()) return f->Subject->As<lir::Get>() != nullptr;
  if (auto* b = e->As<lir::BinOp>()) return PureOp(b->Op) && pureValue(b->L) && pureValue(b->R);
  if (auto* u = e->As<lir::UnOp>()) return PureOp(u->Op) && pureValue(u->Operand);
  return false;
}

// Whether e reads the slot.
bool readsSlot(Node* e, SlotID slot) {
  bool found = false;
  lir::EachNode(e, [&](Node* n) {
    if (auto* g = n->As<lir::Get>(); g != nullptr && g->Slot == slot) found = true;
  });
  return found;
}

class Splitter {
 public:
  Splitter(const intern::Pool& pool, const lir::Module& program, const lir::Fn& fn)
      : pool_(pool), program_(program), fn_(fn) {}

  // Decides which slots split; false when none does.
  bool Plan() {
    const size_t n = fn_.Slots.size();
    fields_.assign(n, nullptr);
    bool any = false;
    for (size_t s = 0; s < n; s++) {
      fields_[s] = splittable(fn_.Slots[s].Type);
      any = any || fields_[s] != nullptr;
    }
    if (!any) return false;
    for (SlotID p : fn_.Params) {
      if (p >= 0 && static_cast<size_t>(p) < n) fields_[static_cast<size_t>(p)] = nullptr;
    }
    bad_.assign(n, false);
    needs_.assign(n, {});
    walk(fn_.Body, nullptr, nullptr);
    // A slot passed whole to a call splits only if that call is replaced,
    // which it is only when the slot it writes splits.
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t s = 0; s < n; s++) {
        if (!splits(static_cast<SlotID>(s))) continue;
        for (SlotID d : needs_[s]) {
          if (!splits(d)) {
            bad_[s] = true;
            changed = true;
            break;
          }
        }
      }
    }
    for (size_t s = 0; s < n; s++) {
      if (splits(static_cast<SlotID>(s))) return true;
    }
    return false;
  }

  // Rewrites `out`, a copy of the function, by the plan.
  void Apply(lir::Fn& out, lir::Arena& arena) {
    out_ = &out;
    arena_ = &arena;
    parts_.assign(fn_.Slots.size(), {});
    for (size_t s = 0; s < fn_.Slots.size(); s++) {
      if (!splits(static_cast<SlotID>(s))) continue;
      const intern::StructType& st = *fields_[s];
      for (const intern::FieldEntry& field : st.Fields) {
        parts_[s].push_back(static_cast<SlotID>(out.Slots.size()));
        out.Slots.push_back(lir::SlotInfo{out.Slots[s].Name + "." + field.Name, field.Type});
      }
    }
    rewriteBlock(out.Body);
  }

 private:
  bool eligible(intern::Index t) const {
    if (t == 0 || intern::IsNoValue(pool_, t) || !ScalarWidth(&pool_, t)) return false;
    return Classify(&pool_, t).Travel == TravelClass::TravelInteger;
  }
  // The struct of a type whose fields may each live in a register.
  const intern::StructType* splittable(intern::Index t) const {
    if (t == 0 || t > pool_.Len()) return nullptr;
    auto* st = pool_.GetIf<intern::StructType>(t);
    if (st == nullptr || st->Fields.empty() || st->Fields.size() > kMaxFields) return nullptr;
    for (const intern::FieldEntry& f : st->Fields) {
      if (!eligible(f.Type)) return nullptr;
    }
    return st;
  }
  bool inRange(SlotID s) const { return s >= 0 && static_cast<size_t>(s) < fields_.size(); }
  bool candidate(SlotID s) const { return inRange(s) && fields_[static_cast<size_t>(s)] != nullptr; }
  bool splits(SlotID s) const { return candidate(s) && !bad_[static_cast<size_t>(s)]; }
  void refuse(SlotID s) {
    if (inRange(s)) bad_[static_cast<size_t>(s)] = true;
  }

  // Whether `e`, a value of the callee, is computed from its parameters
  // alone: a scalar parameter, a field of a struct parameter, a constant,
  // or a pure operator over those.
  bool paramValue(const lir::Fn& callee, const Node* e) const {
    auto paramSlot = [&](const Node* node) -> const lir::SlotInfo* {
      auto* g = node->As<lir::Get>();
      if (g == nullptr) return nullptr;
      if (std::find(callee.Params.begin(), callee.Params.end(), g->Slot) == callee.Params.end()) return nullptr;
      if (g->Slot < 0 || static_cast<size_t>(g->Slot) >= callee.Slots.size()) return nullptr;
      return &callee.Slots[static_cast<size_t>(g->Slot)];
    };
    if (!eligible(e->Type())) return false;
    if (e->As<lir::Const>() != nullptr) return true;
    if (e->As<lir::Get>() != nullptr) {
      const lir::SlotInfo* p = paramSlot(e);
      return p != nullptr && p->Type == e->Type();
    }
    if (auto* f = e->As<lir::FieldGet>()) {
      const lir::SlotInfo* p = paramSlot(f->Subject);
      if (p == nullptr) return false;
      auto* st = pool_.GetIf<intern::StructType>(p->Type);
      return st != nullptr && f->Field >= 0 && static_cast<size_t>(f->Field) < st->Fields.size() &&
             st->Fields[static_cast<size_t>(f->Field)].Type == e->Type();
    }
    if (auto* b = e->As<lir::BinOp>()) return PureOp(b->Op) && paramValue(callee, b->L) && paramValue(callee, b->R);
    if (auto* u = e->As<lir::UnOp>()) return PureOp(u->Op) && paramValue(callee, u->Operand);
    return false;
  }

  // The callee whose call may be replaced by the struct it builds, when
  // that struct has type `t`: its body is one return of a struct built
  // from its parameters, and each argument is a slot or a constant.
  const lir::Fn* builder(const lir::Call& call, intern::Index t) const {
    if (call.CABI || call.ReadsFrame || call.CanPanic || call.Target.empty() || call.Type() != t) return nullptr;
    const lir::Function* f = program_.Find(call.Target);
    if (f == nullptr || f->Body == nullptr) return nullptr;
    const lir::Fn& callee = *f->Body;
    if (callee.Body == nullptr || callee.DeferSites > 0 || callee.Result != t) return nullptr;
    if (callee.Params.size() != call.Args.size() || callee.Body->Stmts.size() != 1) return nullptr;
    for (size_t i = 0; i < call.Args.size(); i++) {
      const Node* a = call.Args[i];
      SlotID p = callee.Params[i];
      if (a == nullptr || p < 0 || static_cast<size_t>(p) >= callee.Slots.size()) return nullptr;
      if (a->Type() != callee.Slots[static_cast<size_t>(p)].Type) return nullptr;
      if (a->As<lir::Get>() == nullptr && (a->As<lir::Const>() == nullptr || !eligible(a->Type()))) return nullptr;
    }
    auto* ret = callee.Body->Stmts[0]->As<lir::Return>();
    auto* made = ret != nullptr && ret->Value != nullptr ? ret->Value->As<lir::MakeStruct>() : nullptr;
    if (made == nullptr || made->Type() != t) return nullptr;
    const intern::StructType* st = pool_.GetIf<intern::StructType>(t);
    if (st == nullptr || made->Fields.size() != st->Fields.size()) return nullptr;
    for (size_t k = 0; k < made->Fields.size(); k++) {
      const Node* e = made->Fields[k];
      if (e == nullptr || e->Type() != st->Fields[k].Type || !paramValue(callee, e)) return nullptr;
    }
    return &callee;
  }

  // Whether a whole write of slot s with `value` keeps it splittable.
  bool wholeValue(SlotID s, const Node* value) const {
    if (value == nullptr) return false;
    intern::Index t = fn_.Slots[static_cast<size_t>(s)].Type;
    if (auto* m = value->As<lir::MakeStruct>()) {
      const intern::StructType& st = *fields_[static_cast<size_t>(s)];
      if (m->Type() != t || m->Fields.size() != st.Fields.size()) return false;
      for (size_t k = 0; k < m->Fields.size(); k++) {
        if (m->Fields[k] == nullptr || m->Fields[k]->Type() != st.Fields[k].Type) return false;
      }
      return true;
    }
    auto* c = value->As<lir::Call>();
    return c != nullptr && builder(*c, t) != nullptr;
  }

  void def(SlotID s, Node* value) {
    if (!candidate(s)) return;
    if (!wholeValue(s, value)) {
      refuse(s);
      return;
    }
    if (auto* c = value->As<lir::Call>()) replaced_.push_back({c, s});
  }

  void walk(Node* node, Node* parent, Node* grand) {
    if (auto* l = node->As<lir::Let>()) {
      def(l->Slot, l->Init);
    } else if (auto* st = node->As<lir::Set>()) {
      def(st->Slot, st->Value);
    } else if (auto* r = node->As<lir::Recover>()) {
      refuse(r->Slot);
    } else if (auto* g = node->As<lir::Get>(); g != nullptr && candidate(g->Slot)) {
      use(*g, parent, grand);
    }
    auto down = [&](Node* child) { walk(child, node, parent); };
    lir::each_node::eachChild(node, down);
  }

  // A read of a candidate slot: a field read whose value is taken, or the
  // argument of a call that is replaced when the slot it writes splits.
  void use(const lir::Get& g, Node* parent, Node* grand) {
    const intern::StructType& st = *fields_[static_cast<size_t>(g.Slot)];
    if (auto* f = parent != nullptr ? parent->As<lir::FieldGet>() : nullptr) {
      bool place = grand != nullptr && (grand->As<lir::AddrOf>() != nullptr || grand->As<lir::Intrinsic>() != nullptr);
      bool typed = f->Field >= 0 && static_cast<size_t>(f->Field) < st.Fields.size() &&
                   st.Fields[static_cast<size_t>(f->Field)].Type == f->Type();
      if (place || !typed) refuse(g.Slot);
      return;
    }
    if (parent != nullptr && parent->As<lir::Call>() != nullptr) {
      for (const auto& [call, dest] : replaced_) {
        if (call == parent) {
          needs_[static_cast<size_t>(g.Slot)].push_back(dest);
          return;
        }
      }
    }
    refuse(g.Slot);
  }

  // ---- rewriting

  template <typename T>
  T* make(const lir::Meta& meta) {
    return arena_->New<T>(meta);
  }
  lir::Get* get(SlotID slot, const lir::Meta& meta) {
    auto* g = make<lir::Get>(meta);
    g->Slot = slot;
    return g;
  }

  // Whether node is a whole write of a split slot: its slot and value.
  bool splitDef(Node* node, SlotID& slot, Node*& value) const {
    if (auto* l = node->As<lir::Let>(); l != nullptr && splits(l->Slot)) {
      slot = l->Slot, value = l->Init;
      return true;
    }
    if (auto* s = node->As<lir::Set>(); s != nullptr && splits(s->Slot)) {
      slot = s->Slot, value = s->Value;
      return true;
    }
    return false;
  }

  void rewriteBlock(lir::Block* block) {
    std::vector<Node*> stmts;
    stmts.reserve(block->Stmts.size());
    for (Node* stmt : block->Stmts) {
      if (stmt == nullptr) {
        stmts.push_back(stmt);
        continue;
      }
      SlotID slot = 0;
      Node* value = nullptr;
      if (splitDef(stmt, slot, value)) {
        expand(*stmt, slot, value, stmts);
      } else {
        rewrite(stmt);
        stmts.push_back(stmt);
      }
    }
    block->Stmts = std::move(stmts);
  }

  void rewrite(Node*& ref) {
    Node* node = ref;
    if (auto* b = node->As<lir::Block>()) {
      rewriteBlock(b);
      return;
    }
    lir::ForEachChildRef(node, [&](Node*& child) {
      SlotID slot = 0;
      Node* value = nullptr;
      if (splitDef(child, slot, value)) {
        auto* block = make<lir::Block>(child->Meta);
        expand(*child, slot, value, block->Stmts);
        child = block;
      } else {
        rewrite(child);
      }
    });
    if (auto* f = node->As<lir::FieldGet>()) {
      auto* g = f->Subject->As<lir::Get>();
      if (g != nullptr && splits(g->Slot)) ref = get(parts_[static_cast<size_t>(g->Slot)][static_cast<size_t>(f->Field)], f->Meta);
    }
  }

  // The callee's value `e` for this call: parameters replaced by the
  // arguments, fields of split slots by their own slots.
  Node* bind(const lir::Fn& callee, const lir::Call& call, const Node* e) {
    lir::Meta meta{e->Type(), call.Src()};
    auto arg = [&](SlotID param) -> Node* {
      auto it = std::find(callee.Params.begin(), callee.Params.end(), param);
      return call.Args[static_cast<size_t>(it - callee.Params.begin())];
    };
    if (auto* c = e->As<lir::Const>()) {
      auto* out = make<lir::Const>(meta);
      out->Value = c->Value;
      return out;
    }
    if (auto* g = e->As<lir::Get>()) {
      Node* a = arg(g->Slot);
      if (auto* ag = a->As<lir::Get>()) return get(ag->Slot, meta);
      auto* out = make<lir::Const>(meta);
      out->Value = a->As<lir::Const>()->Value;
      return out;
    }
    if (auto* f = e->As<lir::FieldGet>()) {
      SlotID from = arg(f->Subject->As<lir::Get>()->Slot)->As<lir::Get>()->Slot;
      if (splits(from)) return get(parts_[static_cast<size_t>(from)][static_cast<size_t>(f->Field)], meta);
      auto* out = make<lir::FieldGet>(meta);
      out->Subject = get(from, {fn_.Slots[static_cast<size_t>(from)].Type, call.Src()});
      out->Field = f->Field;
      return out;
    }
    if (auto* b = e->As<lir::BinOp>()) {
      auto* out = make<lir::BinOp>(meta);
      out->Op = b->Op;
      out->L = bind(callee, call, b->L);
      out->R = bind(callee, call, b->R);
      return out;
    }
    auto* u = e->As<lir::UnOp>();
    auto* out = make<lir::UnOp>(meta);
    out->Op = u->Op;
    out->Operand = bind(callee, call, u->Operand);
    return out;
  }

  // The writes of each field of `slot` that stand for the whole write
  // `stmt` of `value`, appended to `out`.
  void expand(const Node& stmt, SlotID slot, Node* value, std::vector<Node*>& out) {
    const std::vector<SlotID>& dst = parts_[static_cast<size_t>(slot)];
    std::vector<Node*> values;
    if (auto* m = value->As<lir::MakeStruct>()) {
      for (Node*& field : m->Fields) rewrite(field);
      values = m->Fields;
    } else {
      auto* call = value->As<lir::Call>();
      const lir::Fn& callee = *builder(*call, value->Type());
      for (Node* e : callee.Body->Stmts[0]->As<lir::Return>()->Value->As<lir::MakeStruct>()->Fields) {
        values.push_back(bind(callee, *call, e));
      }
    }
    bool let = stmt.As<lir::Let>() != nullptr;
    auto write = [&](SlotID s, Node* v, bool asLet) {
      if (asLet) {
        auto* l = make<lir::Let>(stmt.Meta);
        l->Slot = s;
        l->Init = v;
        out.push_back(l);
      } else {
        auto* st = make<lir::Set>(stmt.Meta);
        st->Slot = s;
        st->Value = v;
        out.push_back(st);
      }
    };
    auto temp = [&](Node* v) {
      auto t = static_cast<SlotID>(out_->Slots.size());
      out_->Slots.push_back(lir::SlotInfo{"", v->Type()});
      write(t, v, true);
      return get(t, v->Meta);
    };
    bool pure = std::all_of(values.begin(), values.end(), [](const Node* v) { return pureValue(v); });
    if (!pure) {
      // Every field in order, then the writes: a field that has effects
      // runs where the whole write did, before any field is changed.
      for (Node*& v : values) v = temp(v);
      for (size_t k = 0; k < dst.size(); k++) write(dst[k], values[k], let);
      return;
    }
    // A field is written once no other pending value reads its old value;
    // when every pending field is still read, one value goes to a
    // temporary first.
    std::vector<size_t> pending;
    for (size_t k = 0; k < dst.size(); k++) {
      auto* g = values[k]->As<lir::Get>();
      if (g == nullptr || g->Slot != dst[k] || let) pending.push_back(k);
    }
    auto readByOther = [&](size_t k) {
      for (size_t j : pending) {
        if (j != k && readsSlot(values[j], dst[k])) return true;
      }
      return false;
    };
    while (!pending.empty()) {
      auto free = std::find_if(pending.begin(), pending.end(), [&](size_t k) { return !readByOther(k); });
      if (free != pending.end()) {
        size_t k = *free;
        pending.erase(free);
        write(dst[k], values[k], let);
        continue;
      }
      // Some pending value reads another pending field: every field
      // still read is read by another pending value.
      auto reader = std::find_if(pending.begin(), pending.end(), [&](size_t k) {
        return std::any_of(pending.begin(), pending.end(),
                           [&](size_t j) { return j != k && readsSlot(values[k], dst[j]); });
      });
      values[*reader] = temp(values[*reader]);
    }
  }

  const intern::Pool& pool_;
  const lir::Module& program_;
  const lir::Fn& fn_;
  // Per slot of the function: its struct when its type may split.
  std::vector<const intern::StructType*> fields_;
  std::vector<bool> bad_;
  // Per slot: the slots whose splitting its own needs.
  std::vector<std::vector<SlotID>> needs_;
  // The calls that whole writes of candidates take their value from.
  std::vector<std::pair<const Node*, SlotID>> replaced_;
  // Per split slot: its field slots.
  std::vector<std::vector<SlotID>> parts_;
  lir::Fn* out_ = nullptr;
  lir::Arena* arena_ = nullptr;
};

}  // namespace

std::optional<lir::Fn> ScalarizedFn(const intern::Pool& pool, const lir::Module& program, const lir::Fn& fn,
                                    lir::Arena& arena) {
  if (fn.Body == nullptr) return std::nullopt;
  Splitter splitter(pool, program, fn);
  if (!splitter.Plan()) return std::nullopt;
  lir::Fn out = lir::CloneFn(arena, fn);
  splitter.Apply(out, arena);
  return out;
}

}  // namespace ryn::generator::x64
