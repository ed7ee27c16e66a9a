#include "generator/x64/ranges.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "transform/lir/values.h"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
using lir::Node;
using lir::NodeKind;
using lir::SlotID;

// The values an integer may take, both ends included.
struct Range {
  __int128 Lo = 0, Hi = 0;
};

// The ranges known at one point: a handful of slots, so a short list, held
// in place: every block and loop starts from a copy of its outer list.
using Bounds = absl::InlinedVector<std::pair<SlotID, Range>, 4>;

std::optional<Range> find(const Bounds& b, SlotID s) {
  for (const auto& [slot, r] : b) {
    if (slot == s) return r;
  }
  return std::nullopt;
}
void forget(Bounds& b, SlotID s) {
  b.erase(std::remove_if(b.begin(), b.end(), [&](const auto& e) { return e.first == s; }), b.end());
}
void put(Bounds& b, SlotID s, Range r) {
  forget(b, s);
  b.emplace_back(s, r);
}

// The slot a node writes: a binding, an assignment, a recover binder, or
// the root of a place whose address is taken or whose field is set.
std::optional<SlotID> writtenSlot(Node* n) {
  switch (n->Kind) {
    case NodeKind::Let: return n->As<lir::Let>()->Slot;
    case NodeKind::Set: return n->As<lir::Set>()->Slot;
    case NodeKind::Recover: return n->As<lir::Recover>()->Slot;
    case NodeKind::AddrOf: return lir::RootSlot(n->As<lir::AddrOf>()->Place);
    case NodeKind::FieldSet: return lir::RootSlot(n->As<lir::FieldSet>()->Subject);
    default: return std::nullopt;
  }
}

// The value a Let or Set stores; null for anything else (and a Let
// without a value, which stores zero).
Node* storedValue(Node* n) {
  if (auto* l = n->As<lir::Let>()) return l->Init;
  if (auto* s = n->As<lir::Set>()) return s->Value;
  return nullptr;
}

class Analysis {
 public:
  Analysis(const transform::intern::Pool& pool, const lir::Fn& fn) : pool_(pool), fn_(fn) {}

  absl::flat_hash_set<const Node*> Run() {
    // A deferred body runs where the defers run, not where it stands.
    if (fn_.Body == nullptr || fn_.DeferSites > 0) return {};
    const size_t n = fn_.Slots.size();
    written_.assign(n, false);
    bad_.assign(n, false);
    for (SlotID p : fn_.Params) markBad(p);
    std::vector<size_t> open;
    scan(fn_.Body, open);
    for (auto& slots : loopWrites_) {
      std::sort(slots.begin(), slots.end());
      slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    }
    Bounds b;
    std::vector<SlotID> written;
    visit(fn_.Body, b, written);
    return std::move(exact_);
  }

 private:
  std::optional<lir::IntType> intType(transform::intern::Index t) const {
    auto it = lir::IntTypeOf(pool_, t, 8);
    if (!it || it->Bool || it->Bits <= 0 || it->Bits > 64) return std::nullopt;
    return it;
  }
  static Range typeRange(lir::IntType t) {
    if (t.Unsigned) return {0, (static_cast<__int128>(1) << t.Bits) - 1};
    return {-(static_cast<__int128>(1) << (t.Bits - 1)), (static_cast<__int128>(1) << (t.Bits - 1)) - 1};
  }
  static bool inside(Range r, Range t) { return r.Lo >= t.Lo && r.Hi <= t.Hi; }

  bool validSlot(SlotID s) const { return s >= 0 && static_cast<size_t>(s) < fn_.Slots.size(); }
  void markBad(SlotID s) {
    if (validSlot(s)) bad_[static_cast<size_t>(s)] = true;
  }
  // The slot's integer type when it is at most 32 bits wide.
  std::optional<lir::IntType> narrowSlot(SlotID s) const {
    if (!validSlot(s)) return std::nullopt;
    auto t = intType(fn_.Slots[static_cast<size_t>(s)].Type);
    if (!t || t->Bits > 32) return std::nullopt;
    return t;
  }
  bool counted(SlotID s) const {
    return validSlot(s) && written_[static_cast<size_t>(s)] && !bad_[static_cast<size_t>(s)] && narrowSlot(s);
  }

  // `k >= C` or `not (k < C)` as the condition of a BrIf: k and C.
  std::optional<std::pair<SlotID, int64_t>> exitTest(Node* n) const {
    auto* br = n->As<lir::BrIf>();
    if (br == nullptr || br->Cond == nullptr) return std::nullopt;
    Node* c = br->Cond;
    lir::OpKind want = lir::OpKind::Ge;
    if (auto* u = c->As<lir::UnOp>(); u != nullptr && u->Op == lir::OpKind::Not) {
      c = u->Operand;
      want = lir::OpKind::Lt;
    }
    auto* cmp = c != nullptr ? c->As<lir::BinOp>() : nullptr;
    if (cmp == nullptr || cmp->Op != want || cmp->L == nullptr || cmp->R == nullptr) return std::nullopt;
    auto* g = cmp->L->As<lir::Get>();
    if (g == nullptr || !narrowSlot(g->Slot)) return std::nullopt;
    if (cmp->L->Type() != fn_.Slots[static_cast<size_t>(g->Slot)].Type) return std::nullopt;
    auto bound = lir::ConstInt(pool_, 8, cmp->R);
    if (!bound || cmp->R->Type() != cmp->L->Type()) return std::nullopt;
    return std::pair{g->Slot, *bound};
  }

  // `k = k + c` with a constant c >= 0: k and c.
  std::optional<std::pair<SlotID, int64_t>> step(Node* n) const {
    auto* set = n->As<lir::Set>();
    if (set == nullptr || set->Value == nullptr) return std::nullopt;
    auto* add = set->Value->As<lir::BinOp>();
    if (add == nullptr || add->Op != lir::OpKind::Add || add->L == nullptr || add->R == nullptr) return std::nullopt;
    auto* g = add->L->As<lir::Get>();
    if (g == nullptr || g->Slot != set->Slot) return std::nullopt;
    auto c = lir::ConstInt(pool_, 8, add->R);
    if (!c || *c < 0) return std::nullopt;
    return std::pair{set->Slot, *c};
  }

  // Whether a write keeps its slot counted: zero, a non-negative constant,
  // or a step right after a test.
  bool countedWrite(Node* n) const {
    if (n->Kind != NodeKind::Let && n->Kind != NodeKind::Set) return false;
    Node* v = storedValue(n);
    if (v == nullptr) return n->Kind == NodeKind::Let;
    if (auto c = lir::ConstInt(pool_, 8, v)) return *c >= 0;
    return steps_.contains(n);
  }

  // The first walk: which writes are steps after a test, what each loop
  // writes, and which slots stay counted.
  void scan(Node* n, std::vector<size_t>& open) {
    if (n == nullptr) return;
    if (auto* b = n->As<lir::Block>()) findSteps(*b);
    if (auto s = writtenSlot(n); s && validSlot(*s)) {
      written_[static_cast<size_t>(*s)] = true;
      if (!countedWrite(n)) markBad(*s);
      if (n->Kind != NodeKind::Let && n->Kind != NodeKind::Set) placeWritten_.insert(*s);
      for (size_t loop : open) {
        loopWrites_[loop].push_back(*s);
        loopWriteNodes_[loop].emplace_back(*s, n);
      }
    }
    if (auto* loop = n->As<lir::Loop>()) {
      loopIndex_[loop] = loopWrites_.size();
      open.push_back(loopWrites_.size());
      loopWrites_.emplace_back();
      loopWriteNodes_.emplace_back();
      scan(loop->Body, open);
      open.pop_back();
      return;
    }
    lir::ForEachChild(n, [&](Node* child) { scan(child, open); });
  }

  // In one statement list: a step of k that follows a test of k with no
  // write of k between, or follows such a step: after k < C and k = k + c,
  // k < C + c holds for the next step (a loop repeated without the tests
  // of its later copies). The writes of a statement are looked up only
  // while some test is pending.
  void findSteps(const lir::Block& b) {
    std::vector<std::pair<SlotID, int64_t>> tests;
    Node* prev = nullptr;
    for (Node* s : b.Stmts) {
      if (s == nullptr) {
        prev = nullptr;
        continue;
      }
      std::optional<std::pair<SlotID, int64_t>> after;
      if (auto st = step(s)) {
        auto t = std::find_if(tests.begin(), tests.end(), [&](const auto& e) { return e.first == st->first; });
        if (auto type = narrowSlot(st->first); t != tests.end() && type && t->second >= 1 &&
                                                 static_cast<__int128>(t->second) - 1 + st->second <= typeRange(*type).Hi) {
          steps_.insert(s);
          after = std::pair{st->first, t->second + st->second};
          stepBound_[s] = after->second;
        }
      }
      if (!tests.empty()) {
        lir::Walk(s, [&](Node* w) {
          if (auto slot = writtenSlot(w)) std::erase_if(tests, [&](const auto& e) { return e.first == *slot; });
        });
      }
      if (after) tests.push_back(*after);
      // A step of another slot u right before this step of k moves in
      // lockstep with k.
      if (after && prev != nullptr) {
        if (auto other = step(prev); other && other->first != after->first) {
          lockstep_[prev] = {after->first, other->second};
        }
      }
      if (auto t = exitTest(s)) {
        auto at = std::find_if(tests.begin(), tests.end(), [&](const auto& e) { return e.first == t->first; });
        if (at == tests.end()) {
          tests.push_back(*t);
        } else {
          at->second = std::min(at->second, t->second);
        }
      }
      prev = s;
    }
  }

  // The range of u throughout `loop`, when every write of u in it is a
  // step u = u + d right before a step of k, and every write of k in it a
  // counted step k = k + c: k only climbs, from at least its value on entry
  // (0 at least) to at most its largest bound after a step, so u steps at
  // most once more than k does.
  std::optional<Range> lockstepRange(SlotID u, const std::vector<std::pair<SlotID, const Node*>>& writes,
                                     const Bounds& entry) const {
    auto start = find(entry, u);
    auto type = narrowSlot(u);
    if (!start || !type) return std::nullopt;
    std::optional<Lockstep> pair;
    for (const auto& [slot, node] : writes) {
      if (slot != u) continue;
      auto it = lockstep_.find(node);
      if (it == lockstep_.end()) return std::nullopt;
      if (pair && (pair->Counter != it->second.Counter || pair->Step != it->second.Step)) return std::nullopt;
      pair = it->second;
    }
    if (!pair) return std::nullopt;
    int64_t c = 0;
    __int128 top = -1;
    for (const auto& [slot, node] : writes) {
      if (slot != pair->Counter) continue;
      auto st = step(const_cast<Node*>(node));
      auto bound = stepBound_.find(node);
      if (!steps_.contains(node) || !st || st->second <= 0 || bound == stepBound_.end()) return std::nullopt;
      if (c != 0 && c != st->second) return std::nullopt;
      c = st->second;
      top = std::max<__int128>(top, static_cast<__int128>(bound->second) - 1);
    }
    if (c == 0) return std::nullopt;
    __int128 low = 0;
    if (auto k = find(entry, pair->Counter)) low = std::max<__int128>(low, k->Lo);
    __int128 steps = std::max<__int128>((top - low) / c, 0) + 1;
    Range r{start->Lo, start->Hi + steps * pair->Step};
    if (!inside(r, typeRange(*type))) return std::nullopt;
    return r;
  }

  // The second walk: the range of every integer value, with the ranges the
  // slots have at each point; `written` collects the slots written below.
  std::optional<Range> visit(Node* n, Bounds& b, std::vector<SlotID>& written) {
    if (n == nullptr) return std::nullopt;
    switch (n->Kind) {
      case NodeKind::Block: {
        Bounds local = b;
        for (Node* s : n->As<lir::Block>()->Stmts) statement(s, local, written);
        return std::nullopt;
      }
      case NodeKind::Loop: {
        auto* loop = n->As<lir::Loop>();
        Bounds local = b;
        if (auto it = loopIndex_.find(loop); it != loopIndex_.end()) {
          std::vector<std::pair<SlotID, Range>> stepped;
          for (SlotID s : loopWrites_[it->second]) {
            if (auto r = lockstepRange(s, loopWriteNodes_[it->second], b)) stepped.emplace_back(s, *r);
          }
          for (SlotID s : loopWrites_[it->second]) forget(local, s);
          for (const auto& [s, r] : stepped) put(local, s, r);
        }
        visit(loop->Body, local, written);
        return std::nullopt;
      }
      case NodeKind::Const: {
        if (!intType(n->Type())) return std::nullopt;
        // The walker holds a constant extended as its type reads, which a
        // pattern outside the type's range would not be.
        auto t = intType(n->Type());
        auto c = lir::ConstInt(pool_, 8, n);
        if (!c || !inside(Range{*c, *c}, typeRange(*t))) return std::nullopt;
        return Range{*c, *c};
      }
      case NodeKind::Get: {
        SlotID s = n->As<lir::Get>()->Slot;
        if (!validSlot(s) || n->Type() != fn_.Slots[static_cast<size_t>(s)].Type) return std::nullopt;
        if (auto r = find(b, s)) return r;
        if (counted(s)) return Range{0, typeRange(*narrowSlot(s)).Hi};
        return std::nullopt;
      }
      case NodeKind::BinOp: {
        auto* op = n->As<lir::BinOp>();
        auto l = child(op->L, b, written);
        auto r = child(op->R, b, written);
        auto t = intType(n->Type());
        if (!l || !r || !t || op->L->Type() != n->Type() || op->R->Type() != n->Type()) return std::nullopt;
        Range out;
        switch (op->Op) {
          case lir::OpKind::Add: out = {l->Lo + r->Lo, l->Hi + r->Hi}; break;
          case lir::OpKind::Sub: out = {l->Lo - r->Hi, l->Hi - r->Lo}; break;
          case lir::OpKind::Mul: {
            __int128 p[] = {l->Lo * r->Lo, l->Lo * r->Hi, l->Hi * r->Lo, l->Hi * r->Hi};
            out = {*std::min_element(p, p + 4), *std::max_element(p, p + 4)};
            break;
          }
          default: return std::nullopt;
        }
        if (!inside(out, typeRange(*t))) return std::nullopt;
        if (t->Bits < 64) exact_.insert(n);
        return out;
      }
      default: {
        std::optional<Range> value;
        lir::ForEachChild(n, [&](Node* c) { value = child(c, b, written); });
        if (auto s = writtenSlot(n)) written.push_back(*s);
        if (n->Kind == NodeKind::Let || n->Kind == NodeKind::Set) return value;
        return std::nullopt;
      }
    }
  }

  // A child evaluated in order: the slots it writes lose their ranges for
  // the children after it.
  std::optional<Range> child(Node* c, Bounds& b, std::vector<SlotID>& written) {
    size_t mark = written.size();
    auto r = visit(c, b, written);
    for (size_t i = mark; i < written.size(); i++) forget(b, written[i]);
    return r;
  }

  // One statement of a list: after it, a test bounds its slot, and a
  // binding of a value of known range gives its slot that range.
  void statement(Node* s, Bounds& local, std::vector<SlotID>& written) {
    if (s == nullptr) return;
    auto value = child(s, local, written);
    if (auto t = exitTest(s); t && counted(t->first)) {
      Range r{0, static_cast<__int128>(t->second) - 1};
      if (auto had = find(local, t->first)) r.Hi = std::min(r.Hi, had->Hi);
      if (r.Hi >= 0) put(local, t->first, r);
    }
    auto slot = writtenSlot(s);
    if (!slot || !validSlot(*slot) || (s->Kind != NodeKind::Let && s->Kind != NodeKind::Set)) return;
    if (s->Kind == NodeKind::Let && storedValue(s) == nullptr) value = Range{0, 0};
    Node* v = storedValue(s);
    auto type = intType(fn_.Slots[static_cast<size_t>(*slot)].Type);
    if (!value || !type || (v != nullptr && v->Type() != fn_.Slots[static_cast<size_t>(*slot)].Type) ||
        !inside(*value, typeRange(*type)) || addressed(*slot)) {
      return;
    }
    put(local, *slot, *value);
  }

  // Whether a slot is written other than by Let and Set: through its
  // address, a field, or a recover binder.
  bool addressed(SlotID s) const { return placeWritten_.contains(s); }

  const transform::intern::Pool& pool_;
  const lir::Fn& fn_;
  std::vector<bool> written_, bad_;
  absl::flat_hash_set<SlotID> placeWritten_;
  absl::flat_hash_set<const Node*> steps_;
  // The slots each loop writes, by the loop's number in loopIndex_.
  absl::flat_hash_map<const lir::Loop*, size_t> loopIndex_;
  std::vector<std::vector<SlotID>> loopWrites_;
  // Each loop's writes with the node that writes (the same numbering).
  std::vector<std::vector<std::pair<SlotID, const Node*>>> loopWriteNodes_;
  // The bound a counted step leaves its counter under (k < bound after).
  absl::flat_hash_map<const Node*, int64_t> stepBound_;
  // A step of u right before a step of k: k and u's constant.
  struct Lockstep {
    SlotID Counter = 0;
    int64_t Step = 0;
  };
  absl::flat_hash_map<const Node*, Lockstep> lockstep_;
  absl::flat_hash_set<const Node*> exact_;
};

bool wrappingOp(lir::OpKind o) {
  using O = lir::OpKind;
  return o == O::Add || o == O::Sub || o == O::Mul || o == O::And || o == O::Or || o == O::Xor;
}

class Accumulators {
 public:
  Accumulators(const transform::intern::Pool& pool, const lir::Fn& fn, const std::vector<int>& registers)
      : pool_(pool), fn_(fn), registers_(registers) {}

  WrappingAccumulators Run() {
    WrappingAccumulators out;
    // A deferred body runs where the defers run, not where it stands.
    if (fn_.Body == nullptr || fn_.DeferSites > 0 || fn_.HasLoopDefer) return out;
    const size_t n = fn_.Slots.size();
    candidate_.assign(n, false);
    for (size_t s = 0; s < n && s < registers_.size(); s++) {
      auto t = lir::IntTypeOf(pool_, fn_.Slots[s].Type, 8);
      candidate_[s] = registers_[s] >= 0 && t && !t->Bool && t->Bits > 0 && t->Bits <= 32;
    }
    for (SlotID p : fn_.Params) {
      if (candidate(p)) candidate_[static_cast<size_t>(p)] = false;
    }
    std::vector<const Node*> open;
    findSteps(fn_.Body, open);
    if (steps_.empty()) return out;
    rejected_.assign(n, false);
    checkReads(fn_.Body, nullptr, open);
    out.Slots.assign(n, false);
    for (const auto& [loop, s] : steps_) {
      if (!rejected_[static_cast<size_t>(s)]) out.Slots[static_cast<size_t>(s)] = true;
    }
    for (const auto& [get, op] : lowReads_) {
      SlotID s = get->As<lir::Get>()->Slot;
      if (!out.Slots[static_cast<size_t>(s)] || extendedReads_.contains(get)) continue;
      out.RawReads.insert(get);
      out.RawOperations.insert(op);
    }
    return out;
  }

 private:
  bool candidate(SlotID s) const {
    return s >= 0 && static_cast<size_t>(s) < candidate_.size() && candidate_[static_cast<size_t>(s)];
  }

  // The slot `get` reads when it is an operand of `parent` whose low bits
  // alone matter: a wrapping operation of the slot's type.
  std::optional<SlotID> lowBitsRead(const Node* get, const Node* parent) const {
    auto* g = get->As<lir::Get>();
    auto* b = parent != nullptr ? parent->As<lir::BinOp>() : nullptr;
    if (g == nullptr || b == nullptr || !candidate(g->Slot) || !wrappingOp(b->Op)) return std::nullopt;
    Index t = fn_.Slots[static_cast<size_t>(g->Slot)].Type;
    if (b->Type() != t || b->L == nullptr || b->R == nullptr || b->L->Type() != t || b->R->Type() != t) {
      return std::nullopt;
    }
    return g->Slot;
  }

  // Records each loop's steps `s = s op x` of a candidate s, under the
  // innermost loop around them.
  void findSteps(const Node* n, std::vector<const Node*>& open) {
    if (n == nullptr) return;
    if (auto* set = n->As<lir::Set>(); set != nullptr && !open.empty() && set->Value != nullptr) {
      auto* b = set->Value->As<lir::BinOp>();
      if (b != nullptr && (lowBitsRead(b->L, b) == set->Slot || lowBitsRead(b->R, b) == set->Slot)) {
        steps_.emplace_back(open.back(), set->Slot);
        stepLoops_.insert({open.back(), set->Slot});
      }
    }
    bool loop = n->Kind == NodeKind::Loop;
    if (loop) open.push_back(n);
    lir::ForEachChild(const_cast<Node*>(n), [&](Node* c) { findSteps(c, open); });
    if (loop) open.pop_back();
  }

  // Rejects a slot read other than by a wrapping operation inside a loop
  // that steps it; collects the reads that may stay unextended.
  void checkReads(const Node* n, const Node* parent, std::vector<const Node*>& open) {
    if (n == nullptr) return;
    if (auto* g = n->As<lir::Get>(); g != nullptr && candidate(g->Slot)) {
      if (lowBitsRead(n, parent)) {
        lowReads_.emplace_back(n, parent);
      } else {
        extendedReads_.insert(n);
        for (const Node* loop : open) {
          if (stepLoops_.contains({loop, g->Slot})) rejected_[static_cast<size_t>(g->Slot)] = true;
        }
      }
    }
    bool loop = n->Kind == NodeKind::Loop;
    if (loop) open.push_back(n);
    lir::ForEachChild(const_cast<Node*>(n), [&](Node* c) { checkReads(c, n, open); });
    if (loop) open.pop_back();
  }

  using Index = transform::intern::Index;
  const transform::intern::Pool& pool_;
  const lir::Fn& fn_;
  const std::vector<int>& registers_;
  std::vector<bool> candidate_, rejected_;
  std::vector<std::pair<const Node*, SlotID>> steps_;
  absl::flat_hash_set<std::pair<const Node*, SlotID>> stepLoops_;
  std::vector<std::pair<const Node*, const Node*>> lowReads_;  // a read and its operation
  // Reads outside a wrapping operation (a node shared by two parents
  // counts as one).
  absl::flat_hash_set<const Node*> extendedReads_;
};

}  // namespace

WrappingAccumulators FindWrappingAccumulators(const transform::intern::Pool& pool, const lir::Fn& fn,
                                              const std::vector<int>& registers) {
  return Accumulators(pool, fn, registers).Run();
}

absl::flat_hash_set<const lir::Node*> ExactArithmetic(const transform::intern::Pool& pool, const lir::Fn& fn) {
  return Analysis(pool, fn).Run();
}

}  // namespace ryn::generator::x64
