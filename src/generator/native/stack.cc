#include "generator/native/stack.h"

#include <algorithm>

#include "generator/layout/wasm32/frame.h"
#include "transform/lir/lir.h"

namespace ryn::generator::native {

namespace lir = transform::lir;

uint64_t ShadowStackBytes(uint64_t largestFrame) {
  if (largestFrame <= kShadowStackGuard || largestFrame > kLargestRoomedFrame) return kShadowStackBytes;
  return kShadowStackBytes + (largestFrame + 15) / 16 * 16;
}

uint64_t AggregateBudget::Of(const lir::Fn& fn) const {
  auto it = Bytes.find(fn.Name);
  return it == Bytes.end() ? 0 : it->second;
}

namespace {

// Each function's frame on the WebAssembly stack by its body's name, as
// lowering sized it: the passes that rewrite a native target's copy
// (inlining a callee into its caller, say) run on no other target, and must
// not move the depth a recursion overflows at.
absl::flat_hash_map<std::string, uint32_t> shadowFrames(const lir::Module& program, uint64_t& largest) {
  const std::vector<uint32_t> bytes = layout::wasm32::LoweredShadowFrames(program);
  absl::flat_hash_map<std::string, uint32_t> out;
  largest = 0;
  for (size_t i = 0; i < program.Functions.size(); i++) {
    const lir::Function& f = program.Functions[i];
    largest = std::max<uint64_t>(largest, bytes[i]);
    if (f.Body != nullptr && bytes[i] > 0) out.try_emplace(f.Body->Name, bytes[i]);
  }
  return out;
}

}  // namespace

AggregateBudget PlanAggregateBudget(const lir::Module& program) {
  AggregateBudget out;
  if (program.Pool == nullptr || !program.UsesPanics) return out;
  uint64_t largest = 0;
  const absl::flat_hash_map<std::string, uint32_t> frames = shadowFrames(program, largest);
  out.Start = static_cast<int64_t>(ShadowStackBytes(largest) - kShadowStackGuard);
  // Callers by callee, then a walk up from the functions that take bytes.
  absl::flat_hash_map<std::string, std::vector<std::string>> callers;
  std::vector<std::string> work;
  for (size_t i = 0; i < program.Functions.size(); i++) {
    const lir::Function& f = program.Functions[i];
    if (f.Body == nullptr) continue;
    if (auto it = frames.find(f.Body->Name); it != frames.end()) {
      out.Bytes.try_emplace(f.Body->Name, it->second);
      if (out.Overflows.insert(f.Name).second) work.push_back(f.Name);
    }
    if (f.Body->Body == nullptr) continue;
    lir::Walk(f.Body->Body, [&](lir::Node* n) {
      if (auto* c = n->As<lir::Call>(); c != nullptr && !c->CABI) callers[c->Target].push_back(f.Name);
    });
  }
  while (!work.empty()) {
    std::string callee = std::move(work.back());
    work.pop_back();
    auto it = callers.find(callee);
    if (it == callers.end()) continue;
    for (const std::string& caller : it->second) {
      if (out.Overflows.insert(caller).second) work.push_back(caller);
    }
  }
  return out;
}

bool OverflowsWithoutPanics(const lir::Module& program) {
  if (program.Pool == nullptr || program.UsesPanics) return false;
  uint64_t largest = 0, total = 0;
  for (const auto& [name, bytes] : shadowFrames(program, largest)) total += bytes;
  return total > ShadowStackBytes(largest) - kShadowStackGuard;
}

}  // namespace ryn::generator::native
