// Frame temporaries into registers: selection parks a value in a frame
// temporary while it computes another (a binary operation's left operand, a
// place's address while the value to store is computed), and every such
// temporary has bytes of its own that no address reaches (selection marks
// its records). One written once and read once further down the same
// straight line travels in a register instead when one is untouched between
// the two and dead from the write on; one never read loses its stores.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "generator/x64/callsites.h"
#include "generator/x64/machpass.h"

namespace ryn::generator::x64 {

namespace {

using K = MachOpKind;
using transform::lir::OpKind;

constexpr uint16_t kAllGP = 0xFFFF;
constexpr uint16_t kScratchPair = RegBit(R10) | RegBit(R11);
// What a return hands back or the caller keeps.
constexpr uint16_t kKeptAtReturn = RegBit(RAX) | RegBit(RDX) | RegBit(RSP) | RegBit(RBP) | RegBit(RBX) |
                                   RegBit(R12) | RegBit(R13) | RegBit(R14) | RegBit(R15);
// The registers a temporary may move to, the call-clobbered scratch pair
// first: no call takes a value in them.
constexpr GPReg kCandidates[] = {R11, R10, RSI, RDI, RDX, R9, R8, RCX};
// How far apart, in instructions, a write and its read may lie: the scan
// between them keeps the pass linear.
constexpr size_t kMaxDistance = 256;

// The registers an instruction reads and writes, as the liveness below
// sees them: calls read every argument register (never R10 and R11, which
// the frame-depth function keeps and every other callee may change).
struct Effect {
  uint16_t uses = 0, defs = 0;
};
Effect effectOf(const MachInst& m) {
  if (!KnownMachKind(m)) return {kAllGP, 0};
  switch (m.Kind) {
    case K::Call:
      if (m.Sym == kFrameDepthFn) return {static_cast<uint16_t>(kCallClobbered & ~kScratchPair),
                                          static_cast<uint16_t>(kCallClobbered & ~kScratchPair)};
      return {static_cast<uint16_t>(kCallClobbered & ~kScratchPair), kCallClobbered};
    case K::CallInd:
    case K::Ud2:
      return {kAllGP, 0};
    case K::Ret:
      return {kKeptAtReturn, 0};
    case K::SetCC: {
      // setcc writes the low byte only: the rest is read through.
      DefUse du = MachDefUse(m);
      return {static_cast<uint16_t>(du.GPUses | du.GPDefs), du.GPDefs};
    }
    default: {
      DefUse du = MachDefUse(m);
      return {du.GPUses, du.GPDefs};
    }
  }
}

// One frame temporary's accesses, by its offset.
struct Temp {
  size_t store = 0, read = 0;
  int stores = 0, reads = 0;
  bool other = false;  // accessed in a way this pass does not rewrite
};

bool isTempStore(const MachInst& m) { return m.Kind == K::Store && m.StackOff != 0 && m.Width == 8; }
bool isTempRead(const MachInst& m) {
  if (m.StackOff == 0 || m.HasImm) return false;
  if (m.Kind == K::Load) return m.Width == 8;
  return m.Kind == K::Bin && m.BinOp != OpKind::Div && m.BinOp != OpKind::Rem && m.BinOp != OpKind::Shl &&
         m.BinOp != OpKind::Shr && (m.Width == 4 || m.Width == 8);
}
class Promoter {
 public:
  explicit Promoter(std::vector<MachInst>& list) : l_(list), n_(list.size()) {}

  void Run() {
    if (!collect()) return;
    liveness();
    for (auto& [off, t] : temps_) promote(off, t);
    for (size_t i = 0; i < n_ && !unread_.empty(); i++) {
      if (isTempStore(l_[i]) && unread_.contains(l_[i].StackOff)) drop(i);
    }
    if (deleted_) std::erase_if(l_, [](const MachInst& m) { return m.Kind == K::Nop && m.Imm == kDropped; });
  }

 private:
  static constexpr int64_t kDropped = -0x7e4d;

  // The temporaries and their accesses: only the offsets that selection
  // marks as spills, which nothing but the records naming them reaches.
  bool collect() {
    for (size_t i = 0; i < n_; i++) {
      const MachInst& m = l_[i];
      if (m.StackOff == 0) continue;
      Temp& t = temps_[m.StackOff];
      if (!m.Spill) {
        t.other = true;
      } else if (isTempStore(m)) {
        t.stores++;
        t.store = i;
      } else if (isTempRead(m)) {
        t.reads++;
        t.read = i;
      } else {
        t.other = true;
      }
    }
    std::erase_if(temps_, [](const auto& entry) { return entry.second.other; });
    return !temps_.empty();
  }

  size_t labelIndex(int64_t label) const {
    return label >= 0 && static_cast<uint64_t>(label) < labels_.size() ? labels_[static_cast<size_t>(label)] : n_;
  }

  // Backward liveness of the general registers over the list, to a fixed
  // point (loops are the only way back, so a few sweeps settle it).
  void liveness() {
    // Selection numbers labels from 1 up, below the list's length; a label
    // past that (or repeated) is treated as unknown, which keeps every
    // register live at its jumps.
    labels_.assign(n_ + 1, n_);
    for (size_t i = 0; i < n_; i++) {
      int64_t label = l_[i].Label;
      if (l_[i].Kind != K::Label || label < 0 || static_cast<uint64_t>(label) > n_) continue;
      labels_[static_cast<size_t>(label)] = labels_[static_cast<size_t>(label)] == n_ ? i : n_;
    }
    in_.assign(n_ + 1, 0);
    out_.assign(n_, 0);
    std::vector<Effect> fx(n_);
    for (size_t i = 0; i < n_; i++) fx[i] = effectOf(l_[i]);
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = n_; i-- > 0;) {
        const MachInst& m = l_[i];
        uint16_t after = 0;
        auto target = [&](int64_t label) {
          size_t at = labelIndex(label);
          return at == n_ ? kAllGP : in_[at];
        };
        switch (m.Kind) {
          case K::Jmp: after = target(m.Label); break;
          case K::Jcc: after = static_cast<uint16_t>(in_[i + 1] | target(m.Label)); break;
          case K::Ret: case K::Ud2: after = 0; break;
          default: after = in_[i + 1]; break;
        }
        auto before = static_cast<uint16_t>(fx[i].uses | (after & ~fx[i].defs));
        if (after != out_[i] || before != in_[i]) {
          out_[i] = after;
          in_[i] = before;
          changed = true;
        }
      }
    }
  }

  void promote(int32_t off, const Temp& t) {
    if (t.stores >= 1 && t.reads == 0) {
      unread_.insert(off);
      return;
    }
    if (t.stores != 1 || t.reads != 1 || t.read <= t.store || t.read - t.store > kMaxDistance) return;
    const size_t i = t.store, j = t.read;
    uint16_t touched = 0, defined = 0;
    for (size_t k = i + 1; k < j; k++) {
      if (l_[k].Kind == K::Label) return;
      Effect e = effectOf(l_[k]);
      touched |= e.uses | e.defs;
      defined |= e.defs;
    }
    const MachInst& w = l_[i];
    const MachInst& r = l_[j];
    // The stored register still holds the value at the read: the read
    // takes it from there, and the write goes.
    // A copy right before the write: its source may hold the value too.
    GPReg from = w.SrcReg;
    if (!w.HasImm && i > 0) {
      const MachInst& c = l_[i - 1];
      if (c.Kind == K::Mov && !c.HasImm && c.StackOff == 0 && c.Width == 8 && c.DstReg == from &&
          c.SrcReg != RSP && c.SrcReg != RBP && !(defined & RegBit(c.SrcReg))) {
        from = c.SrcReg;
      }
    }
    if (!w.HasImm && from != RSP && from != RBP && !(defined & RegBit(from))) {
      MachInst read = r;
      read.StackOff = 0;
      read.SrcReg = from;
      if (r.Kind == K::Load) read = {.Kind = K::Mov, .SrcRoot = r.SrcRoot, .DstReg = r.DstReg, .SrcReg = from, .Width = 8};
      l_[j] = read;
      drop(i);
      for (size_t k = i; k < j; k++) {
        out_[k] |= RegBit(from);
        in_[k + 1] |= RegBit(from);
      }
      return;
    }
    for (GPReg reg : kCandidates) {
      uint16_t b = RegBit(reg);
      if ((touched & b) || (out_[i] & b)) continue;
      if (!w.HasImm && w.SrcReg == reg) continue;
      if (r.DstReg == reg) continue;
      MachInst write{.Kind = K::Mov, .SrcRoot = w.SrcRoot, .DstReg = reg, .SrcReg = w.SrcReg, .HasImm = w.HasImm,
                     .Imm = w.Imm, .Width = 8};
      MachInst read = r;
      read.StackOff = 0;
      read.SrcReg = reg;
      if (r.Kind == K::Load) {
        read = {.Kind = K::Mov, .SrcRoot = r.SrcRoot, .DstReg = r.DstReg, .SrcReg = reg, .Width = 8};
      }
      l_[i] = write;
      l_[j] = read;
      for (size_t k = i; k < j; k++) {
        out_[k] |= b;
        in_[k + 1] |= b;
      }
      return;
    }
  }

  void drop(size_t i) {
    l_[i] = {.Kind = K::Nop, .SrcRoot = l_[i].SrcRoot, .Imm = kDropped};
    deleted_ = true;
  }

  std::vector<MachInst>& l_;
  size_t n_;
  std::map<int32_t, Temp> temps_;  // by offset
  std::vector<size_t> labels_;                       // by label number: its position, or the list's length
  std::set<int32_t> unread_;                         // temporaries whose stores go
  std::vector<uint16_t> in_, out_;
  bool deleted_ = false;
};

}  // namespace

std::vector<MachInst> PromoteTemps(std::vector<MachInst> list) {
  Promoter(list).Run();
  return list;
}

}  // namespace ryn::generator::x64
