// The pass "prefetch": inside each straight-line run, a group of frame loads
// close together in the list, reading increasing offsets within 64 bytes of
// the first, gets one prefetcht0 of its highest offset before its first load.
#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "generator/x64/machpass.h"

namespace ryn::generator::x64 {

namespace {

using K = MachOpKind;

// How far, in instructions and in bytes, a group reaches from its first load.
constexpr size_t kGroupSpan = 12;
constexpr int64_t kGroupBytes = 64;

struct FrameLoad {
  size_t idx;
  int64_t off;
};

bool frameLoad(const MachInst& m) { return m.Kind == K::Load && m.StackOff != 0; }

void prefetchBlock(const MachInst* run, size_t n, std::vector<MachInst>& out) {
  // A group needs two loads.
  if (std::count_if(run, run + n, frameLoad) < 2) {
    out.insert(out.end(), run, run + n);
    return;
  }
  std::vector<FrameLoad> loads;
  absl::flat_hash_set<int64_t> prefetched;
  for (size_t i = 0; i < n; i++) {
    if (run[i].StackOff == 0) continue;
    if (run[i].Kind == K::Load) loads.push_back({i, run[i].StackOff});
    if (run[i].Kind == K::Prefetch) prefetched.insert(run[i].StackOff);
  }
  std::vector<int64_t> insertAt(n, 0);
  size_t k = 0;
  while (k < loads.size()) {
    const FrameLoad& first = loads[k];
    int64_t top = first.off;
    size_t l = k + 1;
    for (; l < loads.size() && loads[l].idx - first.idx <= kGroupSpan; l++) {
      int64_t d = loads[l].off - first.off;
      if (d <= 0 || d > kGroupBytes) break;
      top = std::max(top, loads[l].off);
    }
    if (top == first.off) {
      k++;
      continue;
    }
    if (!prefetched.contains(top)) insertAt[first.idx] = top;
    k = l;
  }
  for (size_t i = 0; i < n; i++) {
    if (insertAt[i] != 0) out.push_back({.Kind = K::Prefetch, .StackOff = static_cast<int32_t>(insertAt[i])});
    out.push_back(run[i]);
  }
}

}  // namespace

std::vector<MachInst> InsertPrefetch(std::vector<MachInst> list) {
  auto loads = static_cast<size_t>(std::count_if(list.begin(), list.end(), frameLoad));
  if (loads < 2) return list;
  // A prefetch goes before a group of two loads or more.
  return RebuildRuns(list, list.size(), prefetchBlock, loads / 2);
}

}  // namespace ryn::generator::x64
