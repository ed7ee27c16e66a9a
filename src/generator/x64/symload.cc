// The last step of "isa-rewrite": a global's address taken only to load
// from it (`lea r, [rip+sym]; mov r, [r]`) becomes one RIP-relative load.
// It runs after every other machine pass, so no pass meets the form.
#include "generator/x64/machpass.h"

namespace ryn::generator::x64 {

std::vector<MachInst> FoldSymbolLoads(const std::vector<MachInst>& list) {
  std::vector<MachInst> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) {
    const MachInst& m = list[i];
    if (m.Kind == MachOpKind::LeaSym && !m.CSym && !m.Sym.empty() && i + 1 < list.size()) {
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
  return out;
}

}  // namespace ryn::generator::x64
