// Joining a record pop with the next record push (see framepair.h). The
// pass matches the exact sequences that selection emits for a pop and a
// push with the frame top copied; anything else is left as it is.
#include "generator/x64/framepair.h"

#include <map>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "generator/native/runtime.h"

namespace ryn::generator::x64 {

namespace {

using K = MachOpKind;
using transform::lir::OpKind;

class PairMatcher {
 public:
  PairMatcher(const std::vector<MachInst>& list, int32_t top) : l_(list), top_(top) {}

  // The pop at i: its length (6), or 0.
  size_t popAt(size_t i) const {
    bool ok = frameLoad(i, R10, top_, 8) && leaSym(i + 1, R11, native::kFrameSp) && storeAt(i + 2, R11, 0, R10, 8) &&
              frameLoad(i + 3, R10, top_ - 8, 4) && leaSym(i + 4, R11, native::kFrameDepth) &&
              storeAt(i + 5, R11, 0, R10, 4);
    return ok ? 6 : 0;
  }

  // The panic test after a call at i: its length (4) and the label of its
  // exit, or 0.
  size_t panicTestAt(size_t i, int64_t* exit) const {
    const MachInst& load = get(i + 1);
    const MachInst& test = get(i + 2);
    const MachInst& jump = get(i + 3);
    bool ok = leaSym(i, RCX, native::kPanicking) && load.Kind == K::Load && load.DstReg == RCX &&
              load.SrcReg == RCX && load.StackOff == 0 && load.Disp == 0 && load.Width == 4 && test.Kind == K::Cmp &&
              !test.HasImm && test.DstReg == RCX && test.SrcReg == RCX && test.StackOff == 0 &&
              jump.Kind == K::Jcc && (jump.CC & 15) == CCNotEqual;
    if (!ok) return 0;
    *exit = jump.Label;
    return 4;
  }

  // The push at i: its length and the index of its line and column move;
  // or 0.
  size_t pushAt(size_t i, size_t* lineAt) const {
    size_t j = i;
    if (!leaSym(j, RAX, native::kFrameDepth) || !baseLoad(j + 1, RCX, RAX, 4)) return 0;
    j += 2;
    // The full-region test, when the program can panic.
    const MachInst& cap = get(j);
    if (cap.Kind == K::Cmp && cap.HasImm && cap.DstReg == RCX && cap.StackOff == 0 && get(j + 1).Kind == K::Jcc &&
        (get(j + 1).CC & 15) == CCAboveEqual) {
      j += 2;
    }
    if (!frameStore(j, top_ - 8, RCX, 4) || !addImm(j + 1, RCX, 1, 4) || !storeAt(j + 2, RAX, 0, RCX, 4)) return 0;
    j += 3;
    if (!leaSym(j, RAX, native::kFrameSp) || !baseLoad(j + 1, RCX, RAX, 8) || !frameStore(j + 2, top_, RCX, 8)) return 0;
    j += 3;
    if (get(j).Kind == K::LeaSym && get(j).DstReg == RDX && storeAt(j + 1, RCX, 0, RDX, 8) && movImm(j + 2, RDX) &&
        storeAt(j + 3, RCX, 8, RDX, 8)) {
      j += 4;
    } else if (movImm(j, RDX) && storeAt(j + 1, RCX, 0, RDX, 8) && storeAt(j + 2, RCX, 8, RDX, 8)) {
      j += 3;
    } else {
      return 0;
    }
    if (!movImm(j, RDX) || !storeAt(j + 1, RCX, 16, RDX, 8)) return 0;
    *lineAt = j;
    j += 2;
    if (!addImm(j, RCX, 24, 8) || !storeAt(j + 1, RAX, 0, RCX, 8)) return 0;
    return j + 2 - i;
  }

  // Work that cannot see the frame stack, leave the straight line or fail:
  // moves, arithmetic without division, compares, loads, stores into the
  // frame and addresses of symbols other than the stack's own.
  bool plain(size_t i) const {
    const MachInst& m = l_[i];
    switch (m.Kind) {
      case K::Nop: case K::Mov: case K::Load: case K::Lea: case K::Cmp: case K::Unary: case K::Ext:
      case K::SetCC: case K::Cmov: case K::Prefetch:
        return true;
      case K::Store:
        return m.StackOff != 0;
      case K::Bin:
        return m.BinOp != OpKind::Div && m.BinOp != OpKind::Rem;
      case K::LeaSym:
        return m.Sym != native::kFrameSp && m.Sym != native::kFrameDepth && m.Sym != native::kFrameRegion &&
               m.Sym != native::kFrameBaseBlock;
      default:
        return false;
    }
  }

 private:
  const MachInst& get(size_t i) const {
    static const MachInst none{.Kind = K::Ud2};
    return i < l_.size() ? l_[i] : none;
  }
  bool frameLoad(size_t i, GPReg r, int32_t off, uint8_t width) const {
    const MachInst& m = get(i);
    return m.Kind == K::Load && m.DstReg == r && m.StackOff == off && m.Width == width && m.Scale == 0 && !m.Signed;
  }
  bool baseLoad(size_t i, GPReg r, GPReg base, uint8_t width) const {
    const MachInst& m = get(i);
    return m.Kind == K::Load && m.DstReg == r && m.SrcReg == base && m.StackOff == 0 && m.Disp == 0 &&
           m.Width == width && m.Scale == 0 && !m.Signed;
  }
  bool frameStore(size_t i, int32_t off, GPReg src, uint8_t width) const {
    const MachInst& m = get(i);
    return m.Kind == K::Store && m.StackOff == off && m.SrcReg == src && m.Width == width && m.Scale == 0;
  }
  bool leaSym(size_t i, GPReg r, std::string_view sym) const {
    const MachInst& m = get(i);
    return m.Kind == K::LeaSym && m.DstReg == r && m.Sym == sym;
  }
  bool storeAt(size_t i, GPReg base, int32_t disp, GPReg src, uint8_t width) const {
    const MachInst& m = get(i);
    return m.Kind == K::Store && m.StackOff == 0 && m.Scale == 0 && m.DstReg == base && m.SrcReg == src &&
           m.Disp == disp && m.Width == width;
  }
  bool addImm(size_t i, GPReg r, int64_t imm, uint8_t width) const {
    const MachInst& m = get(i);
    return m.Kind == K::Bin && m.BinOp == OpKind::Add && m.HasImm && m.Imm == imm && m.DstReg == r &&
           m.StackOff == 0 && m.Width == width;
  }
  bool movImm(size_t i, GPReg r) const {
    const MachInst& m = get(i);
    return m.Kind == K::Mov && m.HasImm && m.DstReg == r && m.StackOff == 0;
  }

  const std::vector<MachInst>& l_;
  int32_t top_;
};

}  // namespace

int JoinFramePairs(std::vector<MachInst>& list, int32_t topOff) {
  if (topOff <= 8) return 0;
  PairMatcher match(list, topOff);
  // How often each label is jumped to, and where it stands.
  absl::flat_hash_map<int64_t, int> jumps;
  absl::flat_hash_map<int64_t, size_t> labelAt;
  for (size_t i = 0; i < list.size(); i++) {
    const MachInst& m = list[i];
    if (m.Kind == K::Jmp || m.Kind == K::Jcc) jumps[m.Label]++;
    if (m.Kind == K::Label) labelAt[m.Label] = i;
  }
  // The edits, by index: what replaces a dropped range, and what follows a
  // label.
  std::vector<bool> drop(list.size(), false);
  std::map<size_t, std::vector<MachInst>> before, after;
  int joined = 0;
  for (size_t i = 0; i < list.size(); i++) {
    if (match.popAt(i) == 0) continue;
    size_t j = i + 6;
    int64_t exit = -1;
    j += match.panicTestAt(j, &exit);
    size_t lineAt = 0, length = 0;
    while (j < list.size() && (length = match.pushAt(j, &lineAt)) == 0 && match.plain(j)) j++;
    if (length == 0) continue;
    size_t exitAt = 0;
    if (exit >= 0) {
      auto at = labelAt.find(exit);
      if (at == labelAt.end() || jumps[exit] != 1) continue;
      exitAt = at->second;
    }
    // The pop goes to the panic test's exit; the push keeps its line and
    // column store, written at the kept top.
    if (exit >= 0) {
      std::vector<MachInst>& pop = after[exitAt];
      for (size_t k = i; k < i + 6; k++) pop.push_back(list[k]);
    }
    for (size_t k = i; k < i + 6; k++) drop[k] = true;
    std::vector<MachInst>& push = before[j];
    push.push_back({.Kind = K::Load, .SrcRoot = list[j].SrcRoot, .DstReg = RCX, .StackOff = topOff, .Width = 8});
    push.push_back(list[lineAt]);
    push.push_back(list[lineAt + 1]);
    for (size_t k = j; k < j + length; k++) drop[k] = true;
    joined++;
    i = j + length - 1;
  }
  if (joined == 0) return 0;
  std::vector<MachInst> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) {
    if (auto b = before.find(i); b != before.end()) out.insert(out.end(), b->second.begin(), b->second.end());
    if (!drop[i]) out.push_back(std::move(list[i]));
    if (auto a = after.find(i); a != after.end()) out.insert(out.end(), a->second.begin(), a->second.end());
  }
  list = std::move(out);
  return joined;
}

}  // namespace ryn::generator::x64
