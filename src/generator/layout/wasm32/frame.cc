#include "generator/layout/wasm32/frame.h"

#include <algorithm>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "generator/layout/wasm32/wasm32.h"
#include "support/fatal.h"
#include "support/stack.h"
#include "transform/lir/each_node.h"
#include "transform/lir/intrinsics.h"
#include "transform/lir/lir.h"
#include "transform/lir/module.h"
#include "transform/lir/values.h"

namespace ryn::generator::layout::wasm32 {

namespace lir = transform::lir;
using intern::Index;

namespace {

constexpr uint64_t kCeiling = UINT32_MAX;

uint64_t roundUp(uint64_t n, uint64_t to) { return std::min(kCeiling * 2, (n + to - 1) / to * to); }

// What a part of a function's tree takes of the frame: at its peak, and
// still when it is done (the cells it leaves taken).
struct Taken {
  uint64_t Peak = 0;
  uint64_t Left = 0;
};

// A cell taken at any point of the walk costs at most its size, rounded up
// to the 4 bytes every cell is aligned to at least, and the padding its own
// alignment may add past that: the sum bounds the frame whatever order the
// cells are taken in.
uint64_t cellCost(uint64_t size, uint64_t align) {
  return roundUp(std::max<uint64_t>(size, 4), 4) + (align > 4 ? align - 4 : 0);
}

class FrameSizer {
 public:
  FrameSizer(const intern::Pool& pool, const lir::Module& program) : pool_(pool) {
    for (const lir::Function& f : program.Functions) {
      if (f.Body == nullptr) continue;
      bodies_.try_emplace(f.Body->Name, f.Body);
      if (f.Kind == lir::FunctionKind::Closure) closures_.insert(f.Body->Name);
    }
  }

  uint64_t Of(const lir::Fn& fn) {
    fn_ = &fn;
    uint64_t setup = slotCells(fn);
    if (fn.Body == nullptr) return 0;
    Taken body = walk(fn.Body, false);
    // The deferred bodies are walked again wherever they run: once at every
    // return, and once more on the way out of a panic (whose cells are free
    // again as it leaves).
    uint64_t defers = 0;
    uint64_t runs = 1;
    if (fn.DeferSites > 0) {
      lir::EachNode(fn.Body, [&](lir::Node* n) {
        if (n->Kind == lir::NodeKind::Return || n->Kind == lir::NodeKind::DeferRunAll) runs++;
      });
      for (size_t i = 0; i < deferBodies_.size(); i++) defers = add(defers, walk(deferBodies_[i], false).Left);
    }
    deferBodies_.clear();
    uint64_t total = add(roundUp(setup, 4), add(body.Peak, mul(defers, runs)));
    if (total == 0) return 0;
    return std::min(roundUp(total, 16), kCeiling);
  }

 private:
  static uint64_t add(uint64_t a, uint64_t b) { return std::min(a + b, kCeiling * 2); }
  static uint64_t mul(uint64_t a, uint64_t b) { return b != 0 && a > kCeiling * 2 / b ? kCeiling * 2 : a * b; }

  bool known(Index t) const { return t != 0 && t <= pool_.Len(); }
  bool blockAddressed(Index t) const { return known(t) && intern::BlockAddressed(pool_, t); }
  uint64_t alignOf(Index t) const { return intern::AlignOf(pool_, t, intern::Wasm32Layout); }
  // The cell of a block-addressed value of the type.
  uint64_t blockCell(Index t) const { return cellCost(blockSize(pool_, t), alignOf(t)); }

  // Whether a value of the type is held in a WebAssembly value at all.
  bool hasValue(Index t) const {
    if (!known(t)) return false;
    const intern::Value& v = pool_.Get(t);
    switch (intern::KindOf(v)) {
      case intern::ValueKind::PrimitiveType:
        return intern::PrimBytes(std::get<intern::PrimitiveType>(v).Kind, 4) != 0;
      case intern::ValueKind::TupleType:
        return !pool_.SeqGet(std::get<intern::TupleType>(v).Elems).empty();
      case intern::ValueKind::InterfaceType:
      case intern::ValueKind::ArrayPointerType:
      case intern::ValueKind::StructType:
      case intern::ValueKind::EnumType:
      case intern::ValueKind::UnionType:
      case intern::ValueKind::ArrayType:
      case intern::ValueKind::FnType:
      case intern::ValueKind::PointerType:
      case intern::ValueKind::CPointerType:
      case intern::ValueKind::ClosureType:
      case intern::ValueKind::CUnionType:
        return true;
      default:
        return false;
    }
  }

  // The cells laid out first, in the order they are taken: each slot whose
  // value lives in memory, then the defer stack. Exact, as the cursor
  // moves over them.
  uint64_t slotCells(const lir::Fn& fn) {
    std::vector<uint8_t> spilled(fn.Slots.size(), 0);
    lir::SlotID env = -1;
    if (!fn.Params.empty() && closures_.contains(fn.Name)) env = fn.Params[0];
    if (fn.Body != nullptr) {
      lir::EachNode(fn.Body, [&](lir::Node* n) {
        auto* a = n->As<lir::AddrOf>();
        auto* g = a != nullptr && a->Place != nullptr ? a->Place->As<lir::Get>() : nullptr;
        if (g == nullptr || g->Slot < 0 || static_cast<size_t>(g->Slot) >= fn.Slots.size()) return;
        Index t = fn.Slots[static_cast<size_t>(g->Slot)].Type;
        if (known(t) && !intern::BlockAddressed(pool_, t) && !intern::IsNoValue(pool_, t)) {
          spilled[static_cast<size_t>(g->Slot)] = 1;
        }
      });
    }
    uint64_t cursor = 0;
    auto take = [&](uint64_t size, uint64_t align) {
      align = std::max<uint64_t>(align, 4);
      cursor = add(roundUp(cursor, align), std::max<uint64_t>(size, 4));
    };
    for (size_t s = 0; s < fn.Slots.size(); s++) {
      Index t = fn.Slots[s].Type;
      if (static_cast<lir::SlotID>(s) == env || !hasValue(t) || !intern::BlockAddressed(pool_, t)) continue;
      take(blockSize(pool_, t), alignOf(t));
    }
    for (size_t s = 0; s < fn.Slots.size(); s++) {
      Index t = fn.Slots[s].Type;
      if (static_cast<lir::SlotID>(s) == env || !spilled[s] || !hasValue(t)) continue;
      take(intern::SizeOf(pool_, t, intern::Wasm32Layout), alignOf(t));
    }
    if (fn.DeferSites > 0) take(uint64_t(fn.HasLoopDefer ? kLoopDeferCapacity : fn.DeferSites) * 4, 4);
    return cursor;
  }

  const intern::StructType* closureEnv(const std::string& code) const {
    auto it = bodies_.find(code);
    if (it == bodies_.end() || it->second->Params.empty()) return nullptr;
    const lir::Fn& fn = *it->second;
    size_t slot = static_cast<size_t>(fn.Params[0]);
    if (slot >= fn.Slots.size()) return nullptr;
    Index t = fn.Slots[slot].Type;
    if (!known(t)) return nullptr;
    if (auto* p = pool_.GetIf<intern::PointerType>(t)) t = p->Elem;
    else if (auto* c = pool_.GetIf<intern::CPointerType>(t)) t = c->Elem;
    return known(t) ? pool_.GetIf<intern::StructType>(t) : nullptr;
  }

  // The cell a node takes for its own value: `into` when the value is
  // written straight into a block its parent gives it.
  uint64_t ownCell(const lir::Node* n, bool into) const {
    Index t = n->Type();
    switch (n->Kind) {
      case lir::NodeKind::MakeVariant:
      case lir::NodeKind::UnionWrap:
      case lir::NodeKind::Call:
      case lir::NodeKind::CallIndirect:
        return !into && blockAddressed(t) ? blockCell(t) : 0;
      case lir::NodeKind::MakeStruct:
        if (known(t) && intern::IsNoValue(pool_, t)) return 0;
        if (known(t) && pool_.GetIf<intern::InterfaceType>(t) != nullptr) return cellCost(8, 4);
        return known(t) ? blockCell(t) : 0;
      case lir::NodeKind::MakeArray:
        if (into && ConstantArray(n)) return 0;
        return known(t) ? cellCost(memberByteSize(pool_, t), alignOf(t)) : 0;
      case lir::NodeKind::StructCopy:
        return known(t) ? blockCell(t) : 0;
      case lir::NodeKind::MakeClosure: {
        if (into) return 0;
        const auto* c = n->As<lir::MakeClosure>();
        Index sig = 0;
        if (known(t)) {
          if (pool_.GetIf<intern::FnType>(t) != nullptr) sig = t;
          else if (auto* ct = pool_.GetIf<intern::ClosureType>(t)) sig = ct->Sig;
        }
        uint64_t size = fnValuePayloadBytes(pool_, sig);
        if (!c->Env.empty()) {
          if (const intern::StructType* env = closureEnv(c->Code)) size = std::max(size, 4 + structFootprint(pool_, *env));
        }
        return cellCost(size, 4);
      }
      case lir::NodeKind::Intrinsic: {
        if (lir::IntrinsicNamed(n->As<lir::Intrinsic>()->Name) != lir::IntrinsicKind::DirtyStackAlloc) return 0;
        uint64_t size = 0;
        if (known(t)) {
          if (auto* p = pool_.GetIf<intern::PointerType>(t)) t = p->Elem;
          else if (auto* c = pool_.GetIf<intern::CPointerType>(t)) t = c->Elem;
          if (known(t)) {
            size = blockSize(pool_, t);
            if (size == 0) size = intern::SizeOf(pool_, t, intern::Wasm32Layout);
          }
        }
        return cellCost(size, 4);
      }
      default:
        return 0;
    }
  }

  // Whether lowering the node may make an address that lasts past its
  // statement, which keeps the statement's cells taken.
  bool makesAddress(const lir::Node* n) {
    switch (n->Kind) {
      case lir::NodeKind::Const:
      case lir::NodeKind::Get:
        return false;
      case lir::NodeKind::AddrOf:
      case lir::NodeKind::MakeClosure:
      case lir::NodeKind::Recover:
      case lir::NodeKind::DeferRegister:
      case lir::NodeKind::DeferRunAll:
        return true;
      default:
        return addresses_.Holds(n->Type());
    }
  }

  // Whether child `k` (in field order) is written into a block its parent
  // gives it: the block of a slot or of the result, or a member of the
  // aggregate the parent builds.
  bool childInto(const lir::Node* parent, size_t k) const {
    Index t = parent->Type();
    switch (parent->Kind) {
      case lir::NodeKind::Let:
      case lir::NodeKind::Set: {
        lir::SlotID s = parent->Kind == lir::NodeKind::Let ? parent->As<lir::Let>()->Slot
                                                           : parent->As<lir::Set>()->Slot;
        if (s < 0 || static_cast<size_t>(s) >= fn_->Slots.size()) return false;
        Index slot = fn_->Slots[static_cast<size_t>(s)].Type;
        return hasValue(slot) && blockAddressed(slot);
      }
      case lir::NodeKind::Return:
        return fn_->Result != 0 && blockAddressed(fn_->Result);
      case lir::NodeKind::MakeArray: {
        auto* a = known(t) ? pool_.GetIf<intern::ArrayType>(t) : nullptr;
        return a != nullptr && blockAddressed(a->Elem);
      }
      case lir::NodeKind::MakeStruct: {
        if (!known(t)) return false;
        if (auto* st = pool_.GetIf<intern::StructType>(t)) {
          return k < st->Fields.size() && blockAddressed(st->Fields[k].Type);
        }
        if (auto* tu = pool_.GetIf<intern::TupleType>(t)) {
          auto elems = pool_.SeqGet(tu->Elems);
          return k < elems.size() && blockAddressed(elems[k]);
        }
        return false;
      }
      case lir::NodeKind::UnionWrap: {
        Index member = parent->As<lir::UnionWrap>()->MemberType;
        if (!known(t) || pool_.GetIf<intern::UnionType>(t) == nullptr) return false;
        if (!known(member) || pool_.GetIf<intern::UnionType>(member) != nullptr) return false;
        return blockAddressed(member);
      }
      case lir::NodeKind::MakeVariant: {
        auto* e = known(t) ? pool_.GetIf<intern::EnumType>(t) : nullptr;
        int64_t tag = parent->As<lir::MakeVariant>()->TagIdx;
        if (e == nullptr || tag < 0 || static_cast<size_t>(tag) >= e->Variants.size()) return false;
        const std::vector<Index>& payload = e->Variants[static_cast<size_t>(tag)].Payload;
        return k < payload.size() && payloadInline(pool_, payload[k]);
      }
      default:
        return false;
    }
  }

  Taken walk(const lir::Node* n, bool into) {
    if (n == nullptr) return {};
    if (support::NearStackEnd()) [[unlikely]] {
      Taken out;
      auto work = [&] { out = walkNode(n, into); };
      if (!support::RunOnFreshStack(work)) return {kCeiling * 2, kCeiling * 2};
      return out;
    }
    return walkNode(n, into);
  }

  Taken walkNode(const lir::Node* n, bool into) {
    if (n->Kind == lir::NodeKind::DeferRegister) {
      deferBodies_.push_back(n->As<lir::DeferRegister>()->Body);
      return {};
    }
    if (n->Kind == lir::NodeKind::Block) return walkBlock(*n->As<lir::Block>());
    uint64_t own = ownCell(n, into);
    uint64_t left = own, rise = 0;
    // An argument copied where it is evaluated takes its cell before it
    // runs and keeps it until the call: the cell is the child's own. A
    // function value's callee comes before its arguments.
    ArgCopies copies;
    size_t argBase = 0;
    if (auto* call = n->As<lir::Call>()) {
      copies = CopiedArgs(pool_, call->Args, closures_.contains(call->Target) ? 1 : 0);
    } else if (auto* call = n->As<lir::CallIndirect>()) {
      copies = CopiedArgs(pool_, call->Args, 0);
      argBase = 1;
    }
    size_t k = 0;
    auto child = [&](lir::Node* c) {
      size_t at = k;
      Taken t = walk(c, childInto(n, k++));
      if (at >= argBase && at - argBase < copies.size() && copies[at - argBase]) {
        uint64_t cell = blockCell(c->Type());
        t = {add(t.Peak, cell), add(t.Left, cell)};
      }
      rise = std::max(rise, t.Peak - t.Left);
      left = add(left, t.Left);
    };
    lir::each_node::eachChild(const_cast<lir::Node*>(n), child);
    return {add(left, rise), left};
  }

  // A block's statements in order; those that can make no lasting address
  // give their cells back when they end (never in a function that defers,
  // whose deferred bodies run behind its statements), but for the last of a
  // block with a value, which is that value.
  Taken walkBlock(const lir::Block& b) {
    Taken out;
    bool valued = hasValue(b.Type());
    for (size_t i = 0; i < b.Stmts.size(); i++) {
      const lir::Node* s = b.Stmts[i];
      if (s == nullptr) continue;
      Taken t = walk(s, false);
      out.Peak = std::max(out.Peak, add(out.Left, t.Peak));
      bool last = i + 1 == b.Stmts.size();
      if (fn_->DeferSites == 0 && !(last && valued) && !anyAddress(s)) continue;
      out.Left = add(out.Left, t.Left);
    }
    return out;
  }

  bool anyAddress(const lir::Node* s) {
    bool found = false;
    lir::EachNode(const_cast<lir::Node*>(s), [&](lir::Node* n) { found = found || makesAddress(n); });
    return found;
  }

  const intern::Pool& pool_;
  const lir::Fn* fn_ = nullptr;
  absl::flat_hash_map<std::string, const lir::Fn*> bodies_;
  absl::flat_hash_set<std::string> closures_;
  std::vector<const lir::Node*> deferBodies_;
  AddressTypes addresses_{pool_};
};

}  // namespace

ArgCopies CopiedArgs(const intern::Pool& pool, const std::vector<lir::Node*>& args, size_t first) {
  ArgCopies out = lir::WrittenByLaterArgs(args, first);
  for (size_t i = first; i < args.size(); i++) {
    if (!out[i]) continue;
    Index t = args[i]->Type();
    out[i] = t != 0 && t <= pool.Len() && intern::BlockAddressed(pool, t);
  }
  return out;
}

std::vector<uint32_t> ShadowFrameBytes(const lir::Module& program) {
  std::vector<uint32_t> out(program.Functions.size(), 0);
  if (program.Pool == nullptr) return out;
  FrameSizer sizer(*program.Pool, program);
  for (size_t i = 0; i < program.Functions.size(); i++) {
    const lir::Function& f = program.Functions[i];
    if (f.Body == nullptr || !f.Wraps.empty()) continue;
    out[i] = static_cast<uint32_t>(sizer.Of(*f.Body));
  }
  return out;
}

std::vector<uint32_t> LoweredShadowFrames(const lir::Module& program) {
  if (program.ShadowFrames.empty()) return ShadowFrameBytes(program);
  // The passes rewrite bodies and never add or drop a function.
  if (program.ShadowFrames.size() != program.Functions.size()) {
    support::Fatal("layout", "a copy records " + std::to_string(program.ShadowFrames.size()) + " frames for " +
                                 std::to_string(program.Functions.size()) + " functions");
  }
  return program.ShadowFrames;
}

bool ConstantArray(const lir::Node* node) {
  const auto* array = node->As<lir::MakeArray>();
  if (array == nullptr) return false;
  for (const lir::Node* e : array->Elems) {
    if (e == nullptr) return false;
    if (e->Kind != lir::NodeKind::Const && !ConstantArray(e)) return false;
  }
  return true;
}

}  // namespace ryn::generator::layout::wasm32
