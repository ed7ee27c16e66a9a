// The last step of "isa-rewrite": a global's address taken only to load
// from it (`lea r, [rip+sym]; mov r, [r]`) becomes one RIP-relative load,
// and such a load only compared with a compare in memory.
// It runs after every other machine pass, so no pass meets the form.
#include <algorithm>

#include "generator/x64/machpass.h"

namespace ryn::generator::x64 {

namespace {

bool foldsLoad(const MachInst& m) { return m.Kind == MachOpKind::LeaSym && !m.CSym && !m.Sym.empty(); }
bool foldsCompare(const MachInst& m) { return m.Kind == MachOpKind::Load && !m.Sym.empty() && !m.CSym; }

}  // namespace

std::vector<MachInst> FoldSymbolLoads(std::vector<MachInst> list) {
  // Most lists take no global's address: they pass through untouched.
  if (std::none_of(list.begin(), list.end(), foldsLoad)) return FoldFlagTests(std::move(list));
  std::vector<MachInst> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) {
    const MachInst& m = list[i];
    if (foldsLoad(m) && i + 1 < list.size()) {
      const MachInst& l = list[i + 1];
      if (l.Kind == MachOpKind::Load && l.Sym.empty() && l.StackOff == 0 && l.Disp == 0 && !l.Signed &&
          (l.Width == 4 || l.Width == 8) && l.SrcReg == m.DstReg && l.DstReg == m.DstReg && l.Scale == 0) {
        MachInst folded = l;
        folded.Sym = m.Sym;
        folded.SrcReg = 0;
        out.push_back(std::move(folded));
        i++;
        continue;
      }
    }
    out.push_back(m);
  }
  return FoldFlagTests(std::move(out));
}

// A 4-byte global loaded only to test it for zero before a jump on equal
// or not equal (`mov r32, [rip+sym]; test r, r; jcc`) is compared in
// memory: `cmp dword [rip+sym], 0`, when r is dead on both ways on; an
// 8-byte one loaded only to compare a register with, `cmp x, [rip+sym]`.
std::vector<MachInst> FoldFlagTests(std::vector<MachInst> list) {
  if (std::none_of(list.begin(), list.end(), foldsCompare)) return list;
  std::vector<MachInst> out;
  out.reserve(list.size());
  // One analysis answers every question: the questions read `list`, which
  // stays as it is while the result goes to `out`.
  MachLiveness live(list);
  for (size_t i = 0; i < list.size(); i++) {
    const MachInst& m = list[i];
    if (m.Kind == MachOpKind::Load && !m.Sym.empty() && !m.CSym && m.Width == 4 && !m.Signed && i + 2 < list.size()) {
      const MachInst& t = list[i + 1];
      const MachInst& j = list[i + 2];
      if (t.Kind == MachOpKind::Cmp && !t.HasImm && t.Sym.empty() && t.DstReg == m.DstReg && t.SrcReg == m.DstReg &&
          j.Kind == MachOpKind::Jcc && ((j.CC & 15) == CCEqual || (j.CC & 15) == CCNotEqual) &&
          live.Dead(i + 2, m.DstReg, true)) {
        out.push_back({.Kind = MachOpKind::Cmp, .SrcRoot = t.SrcRoot, .HasImm = true, .Imm = 0, .Width = 4, .Sym = m.Sym});
        i++;
        continue;
      }
    }
    // An 8-byte global loaded only to be compared with: `cmp r, [rip+sym]`.
    if (m.Kind == MachOpKind::Load && !m.Sym.empty() && !m.CSym && m.Width == 8 && !m.Signed && i + 1 < list.size()) {
      const MachInst& c = list[i + 1];
      if (c.Kind == MachOpKind::Cmp && !c.HasImm && c.Sym.empty() && c.SrcReg == m.DstReg && c.DstReg != m.DstReg &&
          (c.Width == 0 || c.Width == 8) && live.Dead(i + 2, m.DstReg, true)) {
        out.push_back({.Kind = MachOpKind::Cmp, .SrcRoot = c.SrcRoot, .DstReg = c.DstReg, .Width = 8, .Sym = m.Sym});
        i++;
        continue;
      }
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace ryn::generator::x64
