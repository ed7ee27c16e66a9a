// The peephole pass "isa-rewrite": windows of four, three, two and one
// instructions rewritten into fewer or cheaper ones, sweep after sweep until
// the list stops changing. A rule that removes a register's definition asks
// whether the register is dead from there on; a rule that drops or changes a
// flag-setting instruction asks whether the flags are free; a rule that
// moves a value between operations of different widths checks that both see
// the same bits (a 32-bit operation clears or ignores the upper half).
#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <utility>

#include "generator/x64/callsites.h"
#include "generator/x64/machpass.h"

namespace ryn::generator::x64 {

namespace {

using K = MachOpKind;
using transform::lir::OpKind;

constexpr int kMaxSweeps = 8;
// The instructions one liveness question may look at before it answers
// "live", and the instructions a flags question looks ahead: together they
// keep a sweep linear in the list's length.
constexpr int kDeadBudget = 256;
constexpr int kFlagsLookahead = 16;

bool fitsI32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Whether a `mov` takes its 32-bit form (the upper half cleared): an
// immediate of width 1, 2 or 4, a register move of width 4.
bool narrowMov(const MachInst& m) {
  if (m.HasImm) return m.Width == 1 || m.Width == 2 || m.Width == 4;
  return m.Width == 4;
}
// The same for `bin`, `cmp`, `unary` and `cmov`.
bool narrowOp(const MachInst& m) { return m.Width == 4; }

bool isMovImm(const MachInst& m) { return m.Kind == K::Mov && m.HasImm && m.StackOff == 0; }
bool isMovReg(const MachInst& m) { return m.Kind == K::Mov && !m.HasImm && m.StackOff == 0; }
bool isSelfXor(const MachInst& m) {
  return m.Kind == K::Bin && m.BinOp == OpKind::Xor && !m.HasImm && m.StackOff == 0 && m.DstReg == m.SrcReg;
}
bool isBinReg(const MachInst& m, OpKind op) {
  return m.Kind == K::Bin && m.BinOp == op && !m.HasImm && m.StackOff == 0;
}

// The 64-bit value a `mov` of an immediate leaves in its register.
int64_t movValue(const MachInst& m) {
  return narrowMov(m) ? static_cast<int64_t>(static_cast<uint32_t>(m.Imm)) : m.Imm;
}

// The value that `user`, an operation of its own width, reads from the
// register that `def` (a `mov` of an immediate) set.
int64_t seenBy(const MachInst& def, const MachInst& user) {
  int64_t v = movValue(def);
  return narrowOp(user) ? static_cast<int64_t>(static_cast<uint32_t>(v)) : v;
}

// The immediate that gives `user` the value `def` left in the register:
// a 32-bit operation takes the low half as is, a 64-bit one only a value
// that a sign-extended 32-bit immediate can express.
bool immFor(const MachInst& def, const MachInst& user, int64_t& imm) {
  int64_t v = seenBy(def, user);
  if (narrowOp(user)) {
    imm = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  imm = v;
  return fitsI32(v);
}

// A register operation (of a register or an immediate, no frame operand)
// whose result's low bits depend on the low bits of its operands alone.
bool lowBitsOp(const MachInst& m) {
  return m.Kind == K::Bin && m.StackOff == 0 && m.Sym.empty() &&
         (m.BinOp == OpKind::Add || m.BinOp == OpKind::Sub || m.BinOp == OpKind::Mul || m.BinOp == OpKind::And ||
          m.BinOp == OpKind::Or || m.BinOp == OpKind::Xor);
}

bool killsFlags(const MachInst& m) {
  switch (m.Kind) {
    case K::Bin: case K::Cmp: case K::Unary: case K::FloatUcomi:
    case K::Call: case K::CallInd: case K::Ret: case K::Ud2:
      return true;
    default:
      return false;
  }
}

uint8_t width8(const MachInst& m) { return m.Width == 0 ? 8 : m.Width; }

// The registers a return hands back or the caller keeps.
bool keptAtReturn(GPReg reg) {
  switch (reg & 15) {
    case RAX: case RDX: case RSP: case RBP: case RBX: case R12: case R13: case R14: case R15:
      return true;
    default:
      return false;
  }
}

// A power of two from 2 to 2^31 - 1, as its exponent; -1 otherwise.
int pow2Exponent(int64_t c) {
  if (c < 2 || c > std::numeric_limits<int32_t>::max()) return -1;
  auto u = static_cast<uint64_t>(c);
  return std::has_single_bit(u) ? std::countr_zero(u) : -1;
}

MachInst newBin(OpKind op, GPReg dst, GPReg src, uint8_t width) {
  return {.Kind = K::Bin, .DstReg = dst, .SrcReg = src, .Width = width, .BinOp = op};
}
MachInst newBinImm(OpKind op, GPReg dst, int64_t imm, uint8_t width) {
  return {.Kind = K::Bin, .DstReg = dst, .HasImm = true, .Imm = imm, .Width = width, .BinOp = op};
}
MachInst zeroReg(GPReg r) { return newBin(OpKind::Xor, r, r, 4); }

// Width 0 filled in where the 32-bit form computes the same thing: a self-xor
// (zero either way) and a `mov` of a non-negative 32-bit immediate (the
// 32-bit form zero-extends it). A negative immediate, a compare, a unary
// operation and a conditional move keep their 64-bit form. Whether the
// record changed.
bool normalizeWidth(MachInst& m) {
  if (m.Width != 0) return false;
  if (m.Kind == K::Bin && m.HasImm && m.DstReg == RSP) {
    m.Width = 8;
  } else if (isSelfXor(m)) {
    m.Width = 4;
  } else if (m.Kind == K::Mov && m.HasImm && m.Imm >= 0 && m.Imm <= std::numeric_limits<int32_t>::max()) {
    m.Width = 4;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::atomic<uint64_t> livenessWork{0};

MachLiveness::MachLiveness(const std::vector<MachInst>& list) : l_(list), seen_(list.size(), 0) {
  // Selection numbers a function's labels from 1 up, so the numbers stay
  // below the list's length: a table indexed by number holds them, and a
  // sorted list only a number past that.
  const auto dense = static_cast<int64_t>(l_.size()) + 16;
  for (size_t i = 0; i < l_.size(); i++) {
    if (l_[i].Kind != K::Label) continue;
    int64_t label = l_[i].Label;
    if (label >= 0 && label < dense) {
      auto at = static_cast<size_t>(label);
      if (at >= labelAt_.size()) labelAt_.resize(at + 1, kNoLabel);
      labelAt_[at] = i;
    } else {
      far_.emplace_back(label, i);
    }
  }
  // The first of a label's positions answers, as a map filled in order would.
  std::stable_sort(far_.begin(), far_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  work_ = l_.size();
}

MachLiveness::~MachLiveness() { livenessWork.fetch_add(work_, std::memory_order_relaxed); }

uint64_t MachLivenessWork() { return livenessWork.load(std::memory_order_relaxed); }

// A path ends dead at a full definition, at a position already examined or
// at the end of the list; it is live at a use, a call, a return that keeps
// the register, a jump to a label outside the list, a partial write (setcc
// keeps the upper bits), an instruction the model does not know, or when
// the walk's budget runs out.
bool MachLiveness::Dead(size_t start, GPReg reg, bool callsEnd) {
  if (++stamp_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    stamp_ = 1;
  }
  const uint16_t mask = static_cast<uint16_t>(1u << (reg & 15));
  int budget = kDeadBudget;
  pending_.clear();
  pending_.push_back(start);
  bool dead = true;
  while (dead && !pending_.empty()) {
    size_t a = pending_.back();
    pending_.pop_back();
    for (bool walking = true; walking && dead;) {
      if (a >= l_.size() || seen_[a] == stamp_) break;
      seen_[a] = stamp_;
      if (--budget < 0) {
        dead = false;
        break;
      }
      const MachInst& m = l_[a];
      if (!KnownMachKind(m)) {
        dead = false;
        break;
      }
      switch (m.Kind) {
        case K::Call:
          if (!callsEnd || ((reg & 15) != R10 && (reg & 15) != R11)) {
            dead = false;
          } else if (m.Sym == kFrameDepthFn) {
            a++;
          } else {
            walking = false;
          }
          break;
        case K::CallInd:
        case K::Ud2:
          dead = false;
          break;
        case K::Ret:
          if (keptAtReturn(reg)) dead = false;
          walking = false;
          break;
        case K::Jmp: {
          size_t at = labelIndex(m.Label);
          if (at == kNoLabel) dead = false;
          a = at;
          break;
        }
        case K::Jcc: {
          size_t at = labelIndex(m.Label);
          if (at == kNoLabel) {
            dead = false;
            break;
          }
          pending_.push_back(at);
          a++;
          break;
        }
        case K::SetCC:
          if ((m.DstReg & 15) == (reg & 15)) dead = false;
          a++;
          break;
        default: {
          // Zeroing by xor reads nothing it keeps.
          if (isSelfXor(m) && width8(m) >= 4 && (m.DstReg & 15) == (reg & 15)) {
            walking = false;
            break;
          }
          DefUse du = MachDefUse(m);
          if (du.GPUses & mask) {
            dead = false;
          } else if (du.GPDefs & mask) {
            walking = false;
          } else {
            a++;
          }
        }
      }
    }
  }
  work_ += static_cast<uint64_t>(kDeadBudget - std::max(budget, 0));
  return dead;
}

bool MachLiveness::FlagsFree(size_t next) const {
  for (size_t a = next; a < next + kFlagsLookahead; a++) {
    if (a >= l_.size()) return true;
    const MachInst& m = l_[a];
    if (!KnownMachKind(m) || ReadsFlags(m) || m.Kind == K::Jmp || m.Kind == K::Label) return false;
    if (killsFlags(m)) return true;
  }
  return false;
}

bool MachLiveness::FlagsFreeAtLabel(int64_t label) const {
  size_t at = labelIndex(label);
  if (at == kNoLabel) return false;
  // The labels right behind it mark the same point.
  while (at + 1 < l_.size() && l_[at + 1].Kind == K::Label) at++;
  return FlagsFree(at + 1);
}

size_t MachLiveness::labelIndex(int64_t label) const {
  if (label >= 0 && static_cast<uint64_t>(label) < labelAt_.size()) return labelAt_[static_cast<size_t>(label)];
  auto at = std::lower_bound(far_.begin(), far_.end(), label, [](const auto& x, int64_t v) { return x.first < v; });
  return at == far_.end() || at->first != label ? kNoLabel : at->second;
}

namespace {

using Out = std::vector<MachInst>;

// Folds `add r, imm` into the displacement of the next access through r.
bool foldAddIntoDisp(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, Out& out) {
  if (a.Kind != K::Bin || !a.HasImm || a.StackOff != 0 || narrowOp(a) || a.DstReg == RSP) return false;
  if (a.BinOp != OpKind::Add && a.BinOp != OpKind::Sub) return false;
  GPReg r = a.DstReg;
  int64_t delta = a.BinOp == OpKind::Sub ? -a.Imm : a.Imm;
  bool load = b.Kind == K::Load && b.StackOff == 0 && b.SrcReg == r;
  bool store = b.Kind == K::Store && b.StackOff == 0 && b.DstReg == r && b.SrcReg != r;
  // An index register is scaled: only the base takes the displacement.
  if ((!load && !store) || (b.Scale != 0 && b.IndexReg == r)) return false;
  int64_t disp = int64_t{b.Disp} + delta;
  if (!fitsI32(disp) || !s.FlagsFree(next)) return false;
  if (!(load && b.DstReg == r) && !s.Dead(next, r)) return false;
  MachInst n = b;
  n.Disp = static_cast<int32_t>(disp);
  out.push_back(n);
  return true;
}

// A frame slot's address used at once as the base of a load or a store:
// the access names the frame bytes itself.
bool foldFrameLea(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, Out& out) {
  if (a.Kind != K::Lea || a.StackOff == 0 || a.Scale != 0 || a.DstReg == RSP || width8(a) != 8) return false;
  GPReg r = a.DstReg;
  bool load = b.Kind == K::Load && b.StackOff == 0 && b.Scale == 0 && b.SrcReg == r;
  bool store = b.Kind == K::Store && b.StackOff == 0 && b.Scale == 0 && b.DstReg == r && b.SrcReg != r;
  if (!load && !store) return false;
  int64_t off = int64_t{a.StackOff} - b.Disp;
  if (off == 0 || !fitsI32(off)) return false;
  if (!(load && b.DstReg == r) && !s.Dead(next, r)) return false;
  MachInst n = b;
  n.StackOff = static_cast<int32_t>(off);
  n.Disp = 0;
  (load ? n.SrcReg : n.DstReg) = 0;
  out.push_back(n);
  return true;
}

// lea r, [rbp-X]; lea d, [r + i*s + k]  =>  lea d, [rbp + i*s + k - X]: an
// element's address in a frame array is one scaled address off the frame
// pointer, r dead after (or d itself).
bool foldFrameIntoIndex(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, Out& out) {
  if (a.Kind != K::Lea || a.StackOff == 0 || a.Scale != 0 || a.DstReg == RSP || width8(a) != 8) return false;
  GPReg r = a.DstReg;
  if (b.Kind != K::Lea || b.Scale == 0 || b.StackOff != 0 || b.SrcReg != r || b.IndexReg == r) return false;
  int64_t disp = int64_t{b.Disp} - a.StackOff;
  if (!fitsI32(disp)) return false;
  if (b.DstReg != r && !s.Dead(next, r)) return false;
  MachInst n = b;
  n.SrcReg = RBP;
  n.Disp = static_cast<int32_t>(disp);
  out.push_back(n);
  return true;
}

// lea r, [b + i*s + k]; then a load or a store through r (no index of its
// own), r dead after (or the loaded register): the access takes the scaled
// address itself. The lea read b and i before r changed, and so does the
// access, which leaves them as they were.
bool foldIndexIntoAccess(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, Out& out) {
  if (a.Kind != K::Lea || a.Scale == 0 || a.StackOff != 0 || a.DstReg == RSP) return false;
  GPReg r = a.DstReg;
  bool load = b.Kind == K::Load && b.StackOff == 0 && b.Scale == 0 && b.Sym.empty() && b.SrcReg == r;
  bool store = b.Kind == K::Store && b.StackOff == 0 && b.Scale == 0 && b.Sym.empty() && b.DstReg == r &&
               b.SrcReg != r;
  if (!load && !store) return false;
  int64_t disp = int64_t{a.Disp} + b.Disp;
  if (!fitsI32(disp)) return false;
  if (!(load && b.DstReg == r) && !s.Dead(next, r)) return false;
  MachInst n = b;
  (load ? n.SrcReg : n.DstReg) = a.SrcReg;
  n.IndexReg = a.IndexReg;
  n.Scale = a.Scale;
  n.Disp = static_cast<int32_t>(disp);
  out.push_back(n);
  return true;
}

// A compare of a register with itself is the record of `test r, r`, which
// the encoder and the listing emit for it: a rule that renames the
// registers of a compare keeps a compare of two registers one of two
// registers and a test a test, or it would turn `cmp rax, rcx` with both
// copies of r8 into `test r8, r8`, that is `r8 == 0`.
bool sameCompareForm(const MachInst& before, const MachInst& after) {
  return (before.DstReg == before.SrcReg) == (after.DstReg == after.SrcReg);
}

// mov t, s and t read at once as an operand (of a two-register operation,
// a compare or an address) and dead after: the read takes s. The copy is
// forwarded only where the new record reads as the same instruction:
// - s is not RSP, which as an index register means no index;
// - an address: a scaled index form without a frame operand, which takes
//   s as base or index as it took t;
// - an operation: add, sub, and, or, xor or mul of two registers (no
//   immediate, no frame operand; a shift's count stays in CL), whose
//   destination is not t; `op s, s` is the same operation on two equal
//   values, and the rules that read it as zeroing or doubling hold for it;
// - a compare of two registers (no immediate, no frame operand, no
//   symbol) that stays a compare of two, or a test that stays a test
//   (sameCompareForm);
// - a load, store or address through base t (no index, no frame operand,
//   no symbol), the stored value not t.
bool foldCopyIntoRead(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, Out& out) {
  if (!isMovReg(a) || narrowMov(a) || a.DstReg == a.SrcReg || a.SrcReg == RSP) return false;
  const GPReg t = a.DstReg, src = a.SrcReg;
  MachInst n = b;
  bool redefined = false;
  if (b.Kind == K::Lea && b.Scale != 0 && b.StackOff == 0) {
    if (b.IndexReg == t) n.IndexReg = src;
    if (b.SrcReg == t) n.SrcReg = src;
    redefined = b.DstReg == t;
  } else if (b.Kind == K::Bin && !b.HasImm && b.StackOff == 0 && b.SrcReg == t && b.DstReg != t &&
             (b.BinOp == OpKind::Add || b.BinOp == OpKind::Sub || b.BinOp == OpKind::And ||
              b.BinOp == OpKind::Or || b.BinOp == OpKind::Xor || b.BinOp == OpKind::Mul)) {
    n.SrcReg = src;
  } else if ((b.Kind == K::Load || b.Kind == K::Lea) && b.Scale == 0 && b.StackOff == 0 && b.Sym.empty() &&
             b.SrcReg == t) {
    // An access or address through t: through s.
    n.SrcReg = src;
    redefined = b.DstReg == t;
  } else if (b.Kind == K::Store && b.Scale == 0 && b.StackOff == 0 && b.Sym.empty() && b.DstReg == t &&
             (b.HasImm || b.SrcReg != t)) {
    n.DstReg = src;
  } else if (b.Kind == K::Cmp && !b.HasImm && b.StackOff == 0 && b.Sym.empty() && (b.DstReg == t || b.SrcReg == t)) {
    if (b.DstReg == t) n.DstReg = src;
    if (b.SrcReg == t) n.SrcReg = src;
    if (!sameCompareForm(b, n)) return false;
  } else {
    return false;
  }
  if (n == b || (!redefined && !s.Dead(next, t))) return false;
  out.push_back(n);
  return true;
}

// op x, y then mov y, x of a commutative operation, x dead after: the
// operation goes straight to y (the flags are the same).
bool foldOpIntoCopy(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, Out& out) {
  if (a.Kind != K::Bin || a.HasImm || a.StackOff != 0 || a.DstReg == a.SrcReg) return false;
  if (a.BinOp != OpKind::Add && a.BinOp != OpKind::And && a.BinOp != OpKind::Or && a.BinOp != OpKind::Xor &&
      a.BinOp != OpKind::Mul) {
    return false;
  }
  if (!isMovReg(b) || narrowMov(b) || b.SrcReg != a.DstReg || b.DstReg != a.SrcReg) return false;
  if (!s.Dead(next, a.DstReg)) return false;
  MachInst n = a;
  std::swap(n.DstReg, n.SrcReg);
  out.push_back(n);
  return true;
}

// A definition of d copied at once into t: the definition goes to t.
bool foldDefThenMov(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, Out& out) {
  if (!isMovReg(b) || b.SrcReg != a.DstReg || b.DstReg == a.DstReg) return false;
  bool def = isMovImm(a) || isMovReg(a) || a.Kind == K::Load || a.Kind == K::Lea ||
             a.Kind == K::LeaSym;
  if (!def) return false;
  uint8_t wa = width8(a), wb = width8(b);
  bool signedNarrow = a.Kind == K::Load && a.Signed && wa < 8;
  if (signedNarrow ? wb != 8 : (wb != 8 && wb != wa)) return false;
  if (!s.Dead(next, a.DstReg)) return false;
  MachInst n = a;
  n.DstReg = b.DstReg;
  out.push_back(n);
  return true;
}

// mov t, s then a store of t, t dead after: the store takes s. A 32-bit
// move leaves the low half as it was, so it may feed a store of 4 bytes.
// Only the stored value is renamed, never the base (a store through t
// stays) nor an index (no scaled form): a store of s through s stores the
// same bytes to the same place.
bool foldCopyIntoStore(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, Out& out) {
  if (!isMovReg(a) || b.Kind != K::Store || b.SrcReg != a.DstReg || a.DstReg == a.SrcReg) return false;
  if (b.Scale != 0 || (b.StackOff == 0 && b.DstReg == a.DstReg)) return false;
  if (!(width8(b) == 4 || (width8(b) == 8 && !narrowMov(a)))) return false;
  if (!s.Dead(next, a.DstReg)) return false;
  MachInst n = b;
  n.SrcReg = a.SrcReg;
  out.push_back(n);
  return true;
}

// mov d, s; add d, x  =>  lea d, [s + x], the flags free after: one
// instruction for a sum of two registers into a third (an index i * 32 + k
// with i * 32 held apart). 64-bit both, x neither d (which the copy
// overwrote) nor RSP (no index).
bool foldCopyAddIntoLea(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, Out& out) {
  if (!isMovReg(a) || narrowMov(a) || a.DstReg == a.SrcReg || a.SrcReg == RSP) return false;
  if (!isBinReg(b, OpKind::Add) || !b.Sym.empty() || width8(b) != 8 || b.DstReg != a.DstReg) return false;
  if (b.SrcReg == a.DstReg || b.SrcReg == RSP || !s.FlagsFree(next)) return false;
  out.push_back({.Kind = K::Lea, .DstReg = a.DstReg, .SrcReg = a.SrcReg, .IndexReg = b.SrcReg, .Scale = 1});
  return true;
}

bool peepOne(MachLiveness& s, size_t next, const MachInst& a, Out& out) {
  if (isMovImm(a) && a.Imm == 0 && s.FlagsFree(next)) {
    out.push_back(zeroReg(a.DstReg));
    return true;
  }
  if (isBinReg(a, OpKind::Sub) && a.DstReg == a.SrcReg) {
    out.push_back(zeroReg(a.DstReg));
    return true;
  }
  if (isBinReg(a, OpKind::Add) && a.DstReg == a.SrcReg) {
    out.push_back(newBinImm(OpKind::Shl, a.DstReg, 1, width8(a)));
    return true;
  }
  if (a.Kind == K::Bin && a.BinOp == OpKind::Mul && a.HasImm && a.StackOff == 0 &&
      pow2Exponent(a.Imm) > 0 && s.FlagsFree(next)) {
    out.push_back(newBinImm(OpKind::Shl, a.DstReg, pow2Exponent(a.Imm), width8(a)));
    return true;
  }
  // A 32-bit shift by 0 still clears the upper half.
  if (a.Kind == K::Bin && (a.BinOp == OpKind::Shl || a.BinOp == OpKind::Shr) && a.HasImm &&
      a.Imm == 0 && a.StackOff == 0 && !narrowOp(a)) {
    return true;
  }
  return false;
}

bool peepTwo(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, Out& out) {
  const GPReg r = a.DstReg;
  // Overwritten definition.
  bool defines = (a.Kind == K::Mov && a.StackOff == 0) || a.Kind == K::Load || a.Kind == K::Lea ||
                 a.Kind == K::LeaSym || a.Kind == K::Ext;
  if (defines && b.Kind == K::Mov && b.StackOff == 0 && b.DstReg == r && (b.HasImm || b.SrcReg != b.DstReg)) {
    out.push_back(b);
    return true;
  }
  // Move back: only 64-bit moves leave the source as it was.
  if (isMovReg(a) && a.SrcReg != r && isMovReg(b) && b.DstReg == a.SrcReg && b.SrcReg == r &&
      !narrowMov(a) && !narrowMov(b)) {
    out.push_back(a);
    return true;
  }
  // Adding zero, and-ing or or-ing a register with itself: only the flags
  // change (a 32-bit form would clear the upper half).
  bool zeroAdd = a.Kind == K::Bin && (a.BinOp == OpKind::Add || a.BinOp == OpKind::Sub) && a.HasImm &&
                 a.Imm == 0 && a.StackOff == 0;
  bool selfAndOr = (isBinReg(a, OpKind::And) || isBinReg(a, OpKind::Or)) && a.DstReg == a.SrcReg;
  if ((zeroAdd || selfAndOr) && !narrowOp(a) && killsFlags(b)) {
    out.push_back(b);
    return true;
  }
  // Store then reload of the same frame bytes.
  if (a.Kind == K::Store && b.Kind == K::Load && a.Scale == 0 && b.Scale == 0 && a.StackOff != 0 &&
      a.StackOff == b.StackOff && width8(a) == width8(b)) {
    out.push_back(a);
    uint8_t w = width8(a);
    if (w == 8) {
      if (b.DstReg != a.SrcReg) out.push_back({.Kind = K::Mov, .DstReg = b.DstReg, .SrcReg = a.SrcReg, .Width = 8});
    } else {
      out.push_back({.Kind = K::Ext, .DstReg = b.DstReg, .SrcReg = a.SrcReg, .Width = w, .Signed = b.Signed});
    }
    return true;
  }
  // An extension of a register extended alike already: a copy, or the
  // first extension straight into the second's register when its own
  // register is dead.
  if (a.Kind == K::Ext && b.Kind == K::Ext && a.DstReg == a.SrcReg && b.SrcReg == r && b.DstReg != r &&
      a.Width == b.Width && a.Signed == b.Signed) {
    if (s.Dead(next, r)) {
      MachInst n = a;
      n.DstReg = b.DstReg;
      out.push_back(n);
    } else {
      out.push_back(a);
      out.push_back({.Kind = K::Mov, .DstReg = b.DstReg, .SrcReg = r, .Width = 8});
    }
    return true;
  }
  // mov t, [rbp-m]; op x, t  =>  op x, [rbp-m], t dead after: the
  // operand read from the frame by the operation itself.
  if (a.Kind == K::Load && a.StackOff != 0 && a.Scale == 0 && a.Sym.empty() && !a.Signed && b.Kind == K::Bin &&
      !b.HasImm && b.StackOff == 0 && b.SrcReg == r && b.DstReg != r &&
      ((width8(a) == 8 && width8(b) == 8) || (a.Width == 4 && b.Width == 4)) &&
      (b.BinOp == OpKind::Add || b.BinOp == OpKind::Sub || b.BinOp == OpKind::And || b.BinOp == OpKind::Or ||
       b.BinOp == OpKind::Xor || b.BinOp == OpKind::Mul) &&
      s.Dead(next, r)) {
    MachInst n = b;
    n.SrcReg = 0;
    n.StackOff = a.StackOff;
    out.push_back(n);
    return true;
  }
  // A constant extended: the extended constant.
  if (isMovImm(a) && b.Kind == K::Ext && b.SrcReg == r && b.Width >= 1 && b.Width <= 4 &&
      (b.DstReg == r || s.Dead(next, r))) {
    const int bits = 8 * b.Width;
    auto low = static_cast<uint64_t>(movValue(a)) & ((uint64_t{1} << bits) - 1);
    int64_t v = static_cast<int64_t>(low);
    if (b.Signed && (low >> (bits - 1)) != 0) v = static_cast<int64_t>(low | ~((uint64_t{1} << bits) - 1));
    bool narrow = v >= 0 && v <= std::numeric_limits<int32_t>::max();
    out.push_back({.Kind = K::Mov, .DstReg = b.DstReg, .HasImm = true, .Imm = v,
                   .Width = static_cast<uint8_t>(narrow ? 4 : 8)});
    return true;
  }
  // An extension in place right before a store of no more than the bytes
  // it kept, the register dead after: the store writes the same bytes.
  if (a.Kind == K::Ext && a.DstReg == a.SrcReg && a.Width >= 1 && a.Width <= 4 && b.Kind == K::Store &&
      b.SrcReg == r && width8(b) <= a.Width && (b.StackOff != 0 || b.DstReg != r) &&
      (b.Scale == 0 || b.IndexReg != r) && s.Dead(next, r)) {
    out.push_back(b);
    return true;
  }
  if (foldCopyIntoRead(s, next, a, b, out)) return true;
  if (foldCopyIntoStore(s, next, a, b, out)) return true;
  if (foldCopyAddIntoLea(s, next, a, b, out)) return true;
  if (foldOpIntoCopy(s, next, a, b, out)) return true;
  if (foldAddIntoDisp(s, next, a, b, out)) return true;
  if (foldFrameLea(s, next, a, b, out)) return true;
  if (foldFrameIntoIndex(s, next, a, b, out)) return true;
  if (foldIndexIntoAccess(s, next, a, b, out)) return true;
  bool sameFrameBytes = a.Scale == 0 && b.Scale == 0 && a.StackOff != 0 && a.StackOff == b.StackOff &&
                        width8(a) == width8(b);
  // Dead store.
  if (a.Kind == K::Store && b.Kind == K::Store && sameFrameBytes) {
    out.push_back(b);
    return true;
  }
  // Repeated load.
  if (a.Kind == K::Load && b.Kind == K::Load && sameFrameBytes && a.DstReg == b.DstReg && a.Signed == b.Signed) {
    out.push_back(a);
    return true;
  }
  // Push then pop.
  if (a.Kind == K::Push && b.Kind == K::Pop) {
    if (b.DstReg != a.SrcReg) out.push_back({.Kind = K::Mov, .DstReg = b.DstReg, .SrcReg = a.SrcReg, .Width = 8});
    return true;
  }
  // One, negated: -1 at the width of the negation.
  if (isMovImm(a) && a.Imm == 1 && b.Kind == K::Unary && b.BinOp == OpKind::Neg && b.DstReg == r &&
      s.FlagsFree(next)) {
    out.push_back({.Kind = K::Mov, .DstReg = r, .HasImm = true, .Imm = -1,
                   .Width = static_cast<uint8_t>(narrowOp(b) ? 4 : 8)});
    return true;
  }
  // Immediate and zero compares.
  if (b.Kind == K::Cmp && !b.HasImm && b.SrcReg == r && b.DstReg != r) {
    int64_t c = 0;
    if ((isSelfXor(a) || (isMovImm(a) && immFor(a, b, c))) && s.Dead(next, r)) {
      out.push_back({.Kind = K::Cmp, .DstReg = b.DstReg, .HasImm = true, .Imm = c, .Width = b.Width});
      return true;
    }
  }
  // Compare after zeroing: the xor set the same flags.
  if (isSelfXor(a) && b.Kind == K::Cmp && b.DstReg == r &&
      ((b.HasImm && b.Imm == 0) || (!b.HasImm && b.SrcReg == r))) {
    out.push_back(a);
    return true;
  }
  // Immediate and zero operands of add, sub and and.
  if (b.Kind == K::Bin && !b.HasImm && b.StackOff == 0 && b.SrcReg == r && b.DstReg != r &&
      (b.BinOp == OpKind::Add || b.BinOp == OpKind::Sub || b.BinOp == OpKind::And) &&
      (isSelfXor(a) || isMovImm(a))) {
    int64_t c = 0;
    bool ok = isSelfXor(a);
    if (!ok) ok = b.BinOp == OpKind::And ? seenBy(a, b) == 0 : immFor(a, b, c);
    if (ok && s.Dead(next, r)) {
      if (b.BinOp == OpKind::And) {
        out.push_back(zeroReg(b.DstReg));
      } else {
        out.push_back(newBinImm(b.BinOp, b.DstReg, c, width8(b)));
      }
      return true;
    }
  }
  // Constant multiply: a shift, or lea for 3. The product's register must
  // not be the constant's, whose definition goes.
  if (isMovImm(a) && isBinReg(b, OpKind::Mul) && b.SrcReg == r && b.DstReg != r) {
    int64_t c = seenBy(a, b);
    int k = pow2Exponent(c);
    if ((k > 0 || (c == 3 && !narrowOp(b))) && s.FlagsFree(next) && s.Dead(next, r)) {
      if (k > 0) {
        out.push_back(newBinImm(OpKind::Shl, b.DstReg, k, width8(b)));
      } else {
        out.push_back({.Kind = K::Lea, .DstReg = b.DstReg, .SrcReg = b.DstReg, .IndexReg = b.DstReg, .Scale = 2});
      }
      return true;
    }
  }
  // Complement: xor with all ones.
  if (isMovImm(a) && isBinReg(b, OpKind::Xor) && b.SrcReg == r && b.DstReg != r &&
      seenBy(a, b) == (narrowOp(b) ? int64_t{0xFFFFFFFF} : int64_t{-1}) && s.FlagsFree(next) && s.Dead(next, r)) {
    out.push_back({.Kind = K::Unary, .DstReg = b.DstReg, .Width = b.Width, .BinOp = OpKind::Xor});
    return true;
  }
  return false;
}

// Whether any two-instruction rule (peepTwo, foldDefThenMov) can apply to a
// pair of these kinds: most pairs fail here, before any rule's conditions.
bool pairMayFold(const MachInst& a, const MachInst& b) {
  switch (a.Kind) {
    case K::Mov:
      return b.Kind == K::Mov || b.Kind == K::Lea || b.Kind == K::Bin || b.Kind == K::Cmp || b.Kind == K::Unary ||
             b.Kind == K::Store || b.Kind == K::Load || b.Kind == K::Ext;
    case K::Load: return b.Kind == K::Mov || b.Kind == K::Bin || b.Kind == K::Load;
    case K::Lea: return b.Kind == K::Mov || b.Kind == K::Lea || b.Kind == K::Load || b.Kind == K::Store;
    case K::LeaSym: return b.Kind == K::Mov;
    case K::Ext: return b.Kind == K::Mov || b.Kind == K::Ext || b.Kind == K::Store;
    case K::Bin:
      return killsFlags(b) || b.Kind == K::Mov || b.Kind == K::Load || b.Kind == K::Store;
    case K::Store: return b.Kind == K::Load || b.Kind == K::Store;
    case K::Push: return b.Kind == K::Pop;
    default: return false;
  }
}

bool peepThree(MachLiveness& s, size_t next, const MachInst& a, const MachInst& b, const MachInst& c, Out& out) {
  // mov t, a; mov a, b; op a, t  =>  op a, b, for a commutative operation
  // (the same value and flags), t dead after: a still holds what t took.
  if (isMovReg(a) && isMovReg(b) && !narrowMov(a) && !narrowMov(b) && a.DstReg != a.SrcReg &&
      b.DstReg == a.SrcReg && b.SrcReg != a.DstReg && b.SrcReg != b.DstReg && b.SrcReg != RSP &&
      c.Kind == K::Bin && !c.HasImm && c.StackOff == 0 && c.DstReg == b.DstReg && c.SrcReg == a.DstReg &&
      (width8(c) == 8 || width8(c) == 4) &&
      (c.BinOp == OpKind::Add || c.BinOp == OpKind::Mul || c.BinOp == OpKind::And || c.BinOp == OpKind::Or ||
       c.BinOp == OpKind::Xor) &&
      s.Dead(next, a.DstReg)) {
    MachInst n = c;
    n.SrcReg = b.SrcReg;
    out.push_back(n);
    return true;
  }
  // ext r, r (from 32 bits); op r, x; ext d, r (from 32 bits or fewer)
  // => op r, x; ext d, r: the low half of a sum, difference, product,
  // bitwise operation or left shift depends on the low halves of its
  // operands alone, which the first extension keeps, and the second reads
  // only that half. The operation's flags and r's upper half change: the
  // flags must be free after, and r dead unless d is r.
  if (a.Kind == K::Ext && a.DstReg == a.SrcReg && a.Width == 4 && b.Kind == K::Bin && b.DstReg == a.DstReg &&
      (b.BinOp == OpKind::Add || b.BinOp == OpKind::Sub || b.BinOp == OpKind::Mul || b.BinOp == OpKind::And ||
       b.BinOp == OpKind::Or || b.BinOp == OpKind::Xor || b.BinOp == OpKind::Shl) &&
      (width8(b) == 8 || width8(b) == 4) && c.Kind == K::Ext && c.SrcReg == a.DstReg && c.Width >= 1 &&
      c.Width <= 4 && s.FlagsFree(next) && (c.DstReg == a.DstReg || s.Dead(next, a.DstReg))) {
    out.push_back(b);
    out.push_back(c);
    return true;
  }
  // mov t, s; add t, imm; mov d, t  =>  lea d, [s + imm]
  if (isMovReg(a) && a.SrcReg != a.DstReg && a.SrcReg != RSP && a.SrcReg != RBP && !narrowMov(a) &&
      b.Kind == K::Bin && (b.BinOp == OpKind::Add || b.BinOp == OpKind::Sub) && b.HasImm && b.StackOff == 0 &&
      width8(b) == 8 && b.DstReg == a.DstReg && isMovReg(c) && width8(c) == 8 && c.SrcReg == a.DstReg &&
      c.DstReg != a.DstReg) {
    int64_t delta = b.BinOp == OpKind::Sub ? -b.Imm : b.Imm;
    if (delta != 0 && fitsI32(delta) && s.FlagsFree(next) && s.Dead(next, a.DstReg)) {
      out.push_back({.Kind = K::Lea, .DstReg = c.DstReg, .SrcReg = a.SrcReg, .Disp = static_cast<int32_t>(delta)});
      return true;
    }
  }
  // mov t, s; mov u, v; cmp t, u  =>  cmp s, v, when t and u are dead
  // after the compare (s and v still hold what the moves copied): both
  // copies 64-bit, the second not overwriting s, and a compare of two
  // registers (t is not u, no immediate, frame operand or symbol) that
  // stays one: with s and v the same register, `cmp s, s` would be
  // `test s, s` (sameCompareForm), so the window stays.
  if (isMovReg(a) && isMovReg(b) && !narrowMov(a) && !narrowMov(b) && c.Kind == K::Cmp && !c.HasImm &&
      c.StackOff == 0 && c.Sym.empty() && a.DstReg != b.DstReg && c.DstReg == a.DstReg && c.SrcReg == b.DstReg &&
      a.SrcReg != b.DstReg) {
    MachInst n = c;
    n.DstReg = a.SrcReg;
    n.SrcReg = b.SrcReg;
    if (sameCompareForm(c, n) && s.Dead(next, a.DstReg) && s.Dead(next, b.DstReg)) {
      out.push_back(n);
      return true;
    }
  }
  // mov t, x; mov x, [m]; op x, t  =>  mov t, [m]; op x, t, for a
  // commutative op and t dead after: x op [m] is [m] op x, flags and all.
  if (isMovReg(a) && !narrowMov(a) && a.DstReg != a.SrcReg && b.Kind == K::Load && b.DstReg == a.SrcReg &&
      (b.StackOff != 0 || b.SrcReg != a.DstReg) && (b.Scale == 0 || b.IndexReg != a.DstReg) && c.Kind == K::Bin && !c.HasImm && c.StackOff == 0 &&
      c.DstReg == a.SrcReg && c.SrcReg == a.DstReg &&
      (c.BinOp == OpKind::Add || c.BinOp == OpKind::Mul || c.BinOp == OpKind::And || c.BinOp == OpKind::Or ||
       c.BinOp == OpKind::Xor) &&
      s.Dead(next, a.DstReg)) {
    MachInst load = b;
    load.DstReg = a.DstReg;
    out.push_back(load);
    out.push_back(c);
    return true;
  }
  // mov t, s; op t, x; mov d, t  =>  mov d, s; op d, x, t dead after and x
  // not d: the same operation on the same values, flags and all.
  if (isMovReg(a) && !narrowMov(a) && a.DstReg != a.SrcReg && a.SrcReg != RSP && b.Kind == K::Bin &&
      b.DstReg == a.DstReg && b.StackOff == 0 && isMovReg(c) && !narrowMov(c) && c.SrcReg == a.DstReg &&
      c.DstReg != a.DstReg && c.DstReg != RSP) {
    bool reg = !b.HasImm;
    bool op = b.BinOp == OpKind::Add || b.BinOp == OpKind::Sub || b.BinOp == OpKind::And || b.BinOp == OpKind::Or ||
              b.BinOp == OpKind::Xor || b.BinOp == OpKind::Mul ||
              (!reg && (b.BinOp == OpKind::Shl || b.BinOp == OpKind::Shr));
    if (op && (!reg || (b.SrcReg != c.DstReg && b.SrcReg != a.DstReg)) && s.Dead(next, a.DstReg)) {
      if (c.DstReg != a.SrcReg) out.push_back({.Kind = K::Mov, .DstReg = c.DstReg, .SrcReg = a.SrcReg, .Width = 8});
      MachInst n = b;
      n.DstReg = c.DstReg;
      out.push_back(n);
      return true;
    }
  }
  // mov t, s; op t, x; ext s, t (from 4 bytes or fewer)  =>  op s, x; ext
  // s, s, t dead after: the extension reads only the low bits, which the
  // same operation on s gives alike (x may be s: s op s either way). Only
  // operations whose low bits depend on their operands' low bits alone,
  // and the flags must be free after (they now come from s's operation).
  if (isMovReg(a) && !narrowMov(a) && a.DstReg != a.SrcReg && a.SrcReg != RSP && lowBitsOp(b) &&
      b.DstReg == a.DstReg && (b.HasImm || b.SrcReg != a.DstReg) && c.Kind == K::Ext && c.SrcReg == a.DstReg &&
      c.DstReg == a.SrcReg && c.Width >= 1 && c.Width <= 4 && s.FlagsFree(next) && s.Dead(next, a.DstReg)) {
    MachInst n = b;
    n.DstReg = a.SrcReg;
    out.push_back(n);
    MachInst e = c;
    e.SrcReg = a.SrcReg;
    out.push_back(e);
    return true;
  }
  // Multiply by one, the flags overwritten next.
  if (isMovImm(a) && movValue(a) == 1 && isBinReg(b, OpKind::Mul) && b.SrcReg == a.DstReg &&
      b.DstReg != a.DstReg && !narrowOp(b) && killsFlags(c) && s.Dead(next, a.DstReg)) {
    out.push_back(c);
    return true;
  }
  return false;
}

// A register operation that reads only its destination and its source
// register or immediate, and writes only its destination and the flags.
bool plainOp(const MachInst& m) {
  if (m.Kind != K::Bin || m.StackOff != 0 || !m.Sym.empty()) return false;
  if (m.BinOp == OpKind::Shl || m.BinOp == OpKind::Shr) return m.HasImm;
  return lowBitsOp(m);
}

// Two operations on a copy t of s, whose result goes on to d:
//   mov t, s; op t, x; op t, y; mov d, t  =>  mov d, s; op d, x; op d, y
// with neither operand d (which now changes first); and
//   mov t, s; op t, x; op t, y; ext d, t  =>  op s, x; op s, y; ext d, s
// for an extension from 4 bytes or fewer of operations whose low bits
// depend on their operands' low bits alone, s dead after (or d), y not s
// (which the first operation now changes; x may be, as s op s reads the
// same values either way). t is dead after; the flags are the same.
bool foldCopyIntoChain(MachLiveness& s, size_t at, const std::vector<MachInst>& l, Out& out) {
  const MachInst &a = l[at], &b = l[at + 1], &c = l[at + 2], &d = l[at + 3];
  if (!isMovReg(a) || narrowMov(a) || a.DstReg == a.SrcReg || a.SrcReg == RSP || a.SrcReg == RBP) return false;
  const GPReg t = a.DstReg, src = a.SrcReg;
  if (b.DstReg != t || c.DstReg != t || (!b.HasImm && b.SrcReg == t) || (!c.HasImm && c.SrcReg == t)) return false;
  if (isMovReg(d) && !narrowMov(d) && d.SrcReg == t && d.DstReg != t && d.DstReg != RSP && d.DstReg != RBP) {
    const GPReg dst = d.DstReg;
    if (!plainOp(b) || !plainOp(c) || (!b.HasImm && b.SrcReg == dst) || (!c.HasImm && c.SrcReg == dst)) return false;
    if (!s.Dead(at + 4, t)) return false;
    MachInst nb = b, nc = c;
    nb.DstReg = dst;
    nc.DstReg = dst;
    if (dst != src) out.push_back({.Kind = K::Mov, .DstReg = dst, .SrcReg = src, .Width = 8});
    out.push_back(nb);
    out.push_back(nc);
    return true;
  }
  if (!lowBitsOp(b) || !lowBitsOp(c) || (!c.HasImm && c.SrcReg == src)) return false;
  if (d.Kind != K::Ext || d.SrcReg != t || d.Width < 1 || d.Width > 4) return false;
  if (!s.Dead(at + 4, t) || (d.DstReg != src && !s.Dead(at + 4, src))) return false;
  MachInst nb = b, nc = c, nd = d;
  nb.DstReg = src;
  nc.DstReg = src;
  nd.SrcReg = src;
  out.push_back(nb);
  out.push_back(nc);
  out.push_back(nd);
  return true;
}

// Whether `m` compares register r with zero (`cmp r, 0` or `test r, r`).
bool comparesWithZero(const MachInst& m, GPReg r) {
  if (m.Kind != K::Cmp || m.StackOff != 0 || !m.Sym.empty() || m.DstReg != r) return false;
  return m.HasImm ? m.Imm == 0 : m.SrcReg == r;
}

// A value outside [0, C], as `x < 0 || x > C` lowers it:
//   cmp r, 0; jl L1; cmp r, C; jle L2; L1:  =>  cmp r, C; jbe L2; L1:
// an unsigned compare, where a negative r reads as a number above any C of
// 0 to 2^31 - 1. The flags after both jumps must be free (they are now
// the second compare's only).
bool foldRangeTest(MachLiveness& s, size_t at, const std::vector<MachInst>& l, Out& out) {
  if (at + 4 >= l.size()) return false;
  const MachInst &a = l[at], &b = l[at + 1], &c = l[at + 2], &d = l[at + 3], &e = l[at + 4];
  const GPReg r = a.DstReg;
  if (!comparesWithZero(a, r) || b.Kind != K::Jcc || (b.CC & 15) != CCLess) return false;
  if (c.Kind != K::Cmp || !c.HasImm || c.StackOff != 0 || !c.Sym.empty() || c.DstReg != r || c.Imm < 0 ||
      !fitsI32(c.Imm) || width8(c) != width8(a)) {
    return false;
  }
  if (d.Kind != K::Jcc || (d.CC & 15) != CCLessEqual || e.Kind != K::Label || e.Label != b.Label) return false;
  if (!s.FlagsFreeAtLabel(d.Label) || !s.FlagsFreeAtLabel(b.Label)) return false;
  out.push_back(c);
  out.push_back({.Kind = K::Jcc, .Label = d.Label, .CC = CCBelowEqual});
  return true;
}

// setcc r; movzx r, r8; test r, r; je/jne L  =>  one jcc on the condition.
bool peepFour(MachLiveness& s, size_t at, const std::vector<MachInst>& l, Out& out) {
  if (foldCopyIntoChain(s, at, l, out)) return true;
  if (foldRangeTest(s, at, l, out)) return true;
  const MachInst &a = l[at], &b = l[at + 1], &c = l[at + 2], &d = l[at + 3];
  GPReg r = a.DstReg;
  if (a.Kind != K::SetCC || b.Kind != K::Ext || b.DstReg != r || b.SrcReg != r || b.Width != 1 || b.Signed) {
    return false;
  }
  if (c.Kind != K::Cmp || c.HasImm || c.DstReg != r || c.SrcReg != r || d.Kind != K::Jcc) return false;
  uint8_t cc = d.CC & 15;
  if (cc != CCEqual && cc != CCNotEqual) return false;
  // The boolean is not made any more, and the flags after the jump are
  // the compare's instead of the test's.
  if (!s.Dead(at + 3, r) || !s.FlagsFree(at + 4) || !s.FlagsFreeAtLabel(d.Label)) return false;
  uint8_t cond = a.CC & 15;
  out.push_back({.Kind = K::Jcc, .Label = d.Label, .CC = static_cast<uint8_t>(cc == CCNotEqual ? cond : cond ^ 1)});
  return true;
}

// One sweep: `l` is cleaned in place (widths filled in, dead code and
// jumps that fall through dropped), then rewritten into `out`. Whether
// anything changed; when nothing did, `out` equals the list the sweep
// started from.
bool rewriteMachSweep(std::vector<MachInst>& l, std::vector<MachInst>& out) {
  bool changed = false;
  // Nothing reaches an instruction between an unconditional jump or a
  // return and the next label.
  bool unreachable = false;
  size_t kept = 0;
  for (size_t i = 0; i < l.size(); i++) {
    MachInst& n = l[i];
    if (n.Kind == K::Label) unreachable = false;
    bool drop = unreachable || n.Kind == K::Nop;
    if (!drop) {
      changed |= normalizeWidth(n);
      // A 32-bit move of a register to itself clears the upper half: it stays.
      drop = isMovReg(n) && n.DstReg == n.SrcReg && (n.Width == 0 || n.Width == 8);
    }
    if (drop) {
      changed = true;
      continue;
    }
    unreachable = n.Kind == K::Jmp || n.Kind == K::Ret || n.Kind == K::Ud2;
    if (kept != i) l[kept] = std::move(n);
    kept++;
  }
  l.resize(kept);
  // A jump to a label among the labels right behind it falls through.
  kept = 0;
  for (size_t i = 0; i < l.size(); i++) {
    bool falls = false;
    if (l[i].Kind == K::Jmp) {
      for (size_t j = i + 1; j < l.size() && l[j].Kind == K::Label && !falls; j++) falls = l[j].Label == l[i].Label;
    }
    if (falls) {
      changed = true;
      continue;
    }
    if (kept != i) l[kept] = std::move(l[i]);
    kept++;
  }
  l.resize(kept);
  MachLiveness s(l);
  out.clear();
  out.reserve(l.size());
  const size_t m = l.size();
  size_t k = 0;
  while (k < m) {
    if (k + 3 < m && peepFour(s, k, l, out)) {
      k += 4;
    } else if (k + 2 < m && peepThree(s, k + 3, l[k], l[k + 1], l[k + 2], out)) {
      k += 3;
    } else if (k + 1 < m && pairMayFold(l[k], l[k + 1]) &&
               (peepTwo(s, k + 2, l[k], l[k + 1], out) || foldDefThenMov(s, k + 2, l[k], l[k + 1], out))) {
      k += 2;
    } else {
      if (peepOne(s, k + 1, l[k], out)) {
        k++;
      } else {
        out.push_back(l[k++]);
        continue;
      }
    }
    changed = true;
  }
  return changed;
}

}  // namespace

bool RegDeadFrom(const std::vector<MachInst>& list, size_t start, GPReg reg) {
  MachLiveness s(list);
  return s.Dead(start, reg);
}

bool ScratchDeadFrom(const std::vector<MachInst>& list, size_t start, GPReg reg) {
  MachLiveness s(list);
  return s.Dead(start, reg, true);
}

std::vector<MachInst> RewriteMach(std::vector<MachInst> list, const ExtensionSet&) {
  if (list.empty()) return list;
  // A sweep is a function of its list alone: once one gives back the list
  // it was given, every later one would too, so a sweep that changed
  // nothing ends the passes.
  std::vector<MachInst> out;
  for (int sweep = 0; sweep < kMaxSweeps; sweep++) {
    if (!rewriteMachSweep(list, out)) return out;
    std::swap(list, out);
  }
  return list;
}

}  // namespace ryn::generator::x64
