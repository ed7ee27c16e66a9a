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

AggregateBudget PlanAggregateBudget(const lir::Module& program) {
  AggregateBudget out;
  if (program.Pool == nullptr || !program.UsesPanics) return out;
  const std::vector<uint32_t> frameBytes = layout::wasm32::ShadowFrameBytes(program);
  uint64_t largest = 0;
  for (uint32_t bytes : frameBytes) largest = std::max<uint64_t>(largest, bytes);
  out.Start = static_cast<int64_t>(ShadowStackBytes(largest) - kShadowStackGuard);
  // Callers by callee, then a walk up from the functions that take bytes.
  absl::flat_hash_map<std::string, std::vector<std::string>> callers;
  std::vector<std::string> work;
  for (size_t i = 0; i < program.Functions.size(); i++) {
    const lir::Function& f = program.Functions[i];
    if (f.Body == nullptr) continue;
    if (i < frameBytes.size() && frameBytes[i] > 0) {
      out.Bytes.try_emplace(f.Body->Name, frameBytes[i]);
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

}  // namespace ryn::generator::native
