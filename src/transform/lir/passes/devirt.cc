// Indirect calls whose target is known inside the calling function become
// direct calls, which the inliner may then splice:
//   - a closure made without environment, whose code never reads its
//     environment parameter, is called directly with a zero environment;
//   - an interface value boxed in the function from a known witness table is
//     called through the method the table names, skipping the receiver thunk.
#include <charconv>

#include "transform/lir/passes/inline.h"
#include "transform/lir/each_node.h"

namespace ryn::transform::lir::passes {

using lir::Node;

// Maps each slot written exactly once in the body to the value of that write, so that follow can
// read through it. Two writes rule a slot out: after `let a = X` and a set of `a` to Y the count
// is 2 and `a` is left out. A slot with no write at all, such as a parameter that is only read,
// gets no entry either, and follow stops at it.
absl::flat_hash_map<lir::SlotID, lir::Node*> slotInits(const lir::Fn& fn) {
  absl::flat_hash_map<lir::SlotID, int> writes;
  absl::flat_hash_map<lir::SlotID, Node*> inits;
  auto getSlot = [](const Node* n) -> std::optional<lir::SlotID> {
    if (auto* g = n != nullptr ? n->As<lir::Get>() : nullptr) return g->Slot;
    return std::nullopt;
  };
  lir::EachNode(fn.Body, [&](Node* n) {
    if (auto* let = n->As<lir::Let>()) {
      writes[let->Slot]++;
      inits[let->Slot] = let->Init;
    } else if (auto* set = n->As<lir::Set>()) {
      writes[set->Slot]++;
      inits[set->Slot] = set->Value;
    } else if (auto* r = n->As<lir::Recover>()) {
      // Adding 2 excludes the slot by itself, even where this is its only write, since the value
      // recovered is not a node that could be recorded. Address-taking and field sets below use
      // the same weight, because the value may then change without a Let or Set.
      writes[r->Slot] += 2;
    } else if (auto* a = n->As<lir::AddrOf>()) {
      if (auto s = getSlot(a->Place)) writes[*s] += 2;
    } else if (auto* f = n->As<lir::FieldSet>()) {
      if (auto s = getSlot(f->Subject)) writes[*s] += 2;
    }
  });
  absl::flat_hash_map<lir::SlotID, Node*> out;
  for (const auto& [slot, count] : writes) {
    if (count != 1) continue;
    auto it = inits.find(slot);
    // A Let without an initialiser is recorded as null, which follow hands on as an unknown value.
    out[slot] = it == inits.end() ? nullptr : it->second;
  }
  return out;
}

// Reads the constant's literal text as a signed 64-bit number. Anything but an optional sign and
// decimal digits that fit gives nullopt, so the caller keeps the indirect call.
std::optional<int64_t> constIndex(const intern::Pool& pool, const Node* node) {
  auto* c = node != nullptr ? node->As<lir::Const>() : nullptr;
  if (c == nullptr) return std::nullopt;
  auto* v = pool.GetIf<intern::IntValue>(c->Value);
  if (v == nullptr) return std::nullopt;
  std::string_view text = v->Lit;
  bool negative = false;
  // The sign is taken off first because from_chars into an unsigned type accepts neither '+' nor
  // '-'.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Trailing characters also refuse the text: "12x" stops before the x, so `end` falls short.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negative side reaches one further: magnitude 2^63 is refused as positive, but with a minus
  // it becomes the smallest int64_t through the unsigned subtraction below.
  if (magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Steps from a slot read to the value the slot was given until it meets a node that is no Get, or
// a Get of a slot without an entry, and returns that. Null means the value is unknown. Slots added
// by spliceCallee are numbered after those slotInits saw, so reads of them end the walk.
Node* InlineEnv::follow(Node* node) const {
  // A chain of reads that comes back to itself gives up after one step per
  // entry.
  for (size_t steps = 0; steps <= inits_.size(); steps++) {
    auto* get = node != nullptr ? node->As<lir::Get>() : nullptr;
    if (get == nullptr) return node;
    auto it = inits_.find(get->Slot);
    if (it == inits_.end()) return node;
    node = it->second;
  }
  // Only a cycle gets here. With a bound to b and b to a there are two entries; after three steps
  // the node is still a Get with an entry, so the result is null.
  auto* get = node != nullptr ? node->As<lir::Get>() : nullptr;
  return get != nullptr && inits_.contains(get->Slot) ? nullptr : node;
}

// Builds the direct call for rewriteIndirect, or returns null to leave the call indirect. `code`
// comes from a MakeClosure whose Env is empty.
lir::Call* InlineEnv::devirtCall(const lir::CallIndirect& call, const std::string& code) const {
  auto it = lirMap_.find(code);
  if (it == lirMap_.end() || it->second == nullptr) return nullptr;
  const lir::Fn& target = *it->second;
  // The target takes its environment as parameter 0, ahead of the call's own arguments: a call
  // with two arguments needs a target with three parameters.
  if (target.Params.size() != call.Args.size() + 1) return nullptr;
  lir::SlotID env = target.Params[0];
  if (env < 0 || static_cast<size_t>(env) >= target.Slots.size()) return nullptr;
  bool readsEnv = false;
  lir::EachNode(target.Body, [&](Node* n) {
    if (auto* g = n->As<lir::Get>(); g != nullptr && g->Slot == env) readsEnv = true;
  });
  if (readsEnv) return nullptr;
  // The zero takes the parameter slot's own type, so spliceBindsArgs finds argument and slot types
  // equal for it.
  intern::Index envType = target.Slots[static_cast<size_t>(env)].Type;
  auto* zero = arena_.New<lir::Const>({envType, 0});
  zero->Value = pool_.Intern(intern::IntValue{envType, "0"});
  auto* out = arena_.New<lir::Call>(call.Meta);
  out->Target = code;
  out->Args.push_back(zero);
  out->Args.insert(out->Args.end(), call.Args.begin(), call.Args.end());
  out->Discarded = call.Discarded;
  // Set whatever the indirect call said. InlineEnv::rewrite then splices this call only if its
  // callee is forced; otherwise it stays a direct call with its frame record.
  out->CanPanic = true;
  return out;
}

// Matches a callee loaded from field 1 of a boxed value at a constant offset k, where the box is a
// MakeStruct whose field 1 is a WitnessRef. Each step that fails to match returns null, and the
// call stays indirect.
lir::Call* InlineEnv::devirtDispatch(const lir::CallIndirect& call) const {
  auto* load = call.Callee != nullptr ? call.Callee->As<lir::Load>() : nullptr;
  auto* at = load != nullptr && load->Ptr != nullptr ? load->Ptr->As<lir::PtrAdd>() : nullptr;
  auto* table = at != nullptr && at->Ptr != nullptr ? at->Ptr->As<lir::FieldGet>() : nullptr;
  if (table == nullptr || table->Field != 1) return nullptr;
  std::optional<int64_t> k = constIndex(pool_, at->Delta);
  if (!k) return nullptr;
  Node* boxed = follow(table->Subject);
  auto* box = boxed != nullptr ? boxed->As<lir::MakeStruct>() : nullptr;
  if (box == nullptr || box->Fields.size() < 2 || box->Fields[1] == nullptr) return nullptr;
  auto* ref = box->Fields[1]->As<lir::WitnessRef>();
  // k indexes Methods directly: with three methods, 0 to 2 are accepted and 3 is refused.
  if (ref == nullptr || *k < 0 || static_cast<size_t>(*k) >= ref->Methods.size()) return nullptr;
  // The method itself, not the slot's receiver thunk: the data pointer is
  // read here when the method takes its receiver by value.
  const std::string& method = ref->Methods[static_cast<size_t>(*k)];
  if (method.empty() || call.Args.empty()) return nullptr;
  auto it = lirMap_.find(method);
  if (it == lirMap_.end() || it->second == nullptr) return nullptr;
  const lir::Fn& target = *it->second;
  // The counts are equal here, without devirtCall's extra one, because the data pointer is already
  // the call's first argument and fills the receiver's place.
  if (target.Params.size() != call.Args.size()) return nullptr;
  lir::SlotID recv = target.Params[0];
  if (recv < 0 || static_cast<size_t>(recv) >= target.Slots.size()) return nullptr;
  intern::Index recvType = target.Slots[static_cast<size_t>(recv)].Type;

  auto* out = arena_.New<lir::Call>(call.Meta);
  out->Target = method;
  out->Args = call.Args;
  bool byPointer = recvType != 0 && (pool_.GetIf<intern::InterfaceType>(recvType) != nullptr ||
                                     pool_.GetIf<intern::PointerType>(recvType) != nullptr ||
                                     pool_.GetIf<intern::CPointerType>(recvType) != nullptr);
  // A receiver of any other type is expected as a value, so the data pointer in argument 0 is
  // replaced by a load through it; the remaining arguments pass unchanged.
  if (!byPointer) {
    auto* value = arena_.New<lir::Load>({recvType, call.Src()});
    value->Ptr = call.Args[0];
    out->Args[0] = value;
  }
  out->Discarded = call.Discarded;
  out->CanPanic = true;
  return out;
}

}  // namespace ryn::transform::lir::passes
