// Loads forwarded from registers: on a straight line, a load of bytes that
// a store just wrote, or that a load just read, through the same base
// address takes them from the register that still holds them. Registers are
// numbered by the value they hold (a 64-bit copy shares its source's
// number), so a base copied into another register is still the same base;
// a store through another base, or to the frame where an address may reach,
// may write anything, and forgets what was known.
//
//   mov [r8], eax; ...; mov rax, r8; movsxd rax, [rax]   =>   ...; movsxd rax, eax
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "generator/x64/machpass.h"

namespace ryn::generator::x64 {

namespace {

using K = MachOpKind;

// What a register holds: the value numbered `root` plus `offset`.
struct Value {
  uint32_t root = 0;
  int64_t offset = 0;
  friend bool operator==(const Value&, const Value&) = default;
};

// The memory at `address` holds the low `width` bytes of the value
// numbered `value`; when that value was loaded from it, `extended` says
// how the load widened them, so a load alike gives the value itself.
enum class Extended : uint8_t { None, Signed, Unsigned };
struct Known {
  Value address;
  uint8_t width = 0;
  uint32_t value = 0;
  Extended extended = Extended::None;
};

// A few addresses at a time: a straight line rarely reads back more.
constexpr size_t kMaxKnown = 16;

uint8_t width8(const MachInst& m) { return m.Width == 0 ? 8 : m.Width; }

// A load or store through a base register and a displacement alone.
bool throughBase(const MachInst& m) { return m.StackOff == 0 && m.Scale == 0 && m.Sym.empty(); }

class Forwarder {
 public:
  // The labels some record of `list` names: only those are reached other
  // than from the record before them.
  explicit Forwarder(const std::vector<MachInst>& list) {
    for (const MachInst& m : list) {
      if (m.Kind != K::Label && m.Label != 0) targets_.insert(m.Label);
    }
    forgetAll();
  }

  void Step(MachInst& m) {
    if (!KnownMachKind(m)) return forgetAll();
    switch (m.Kind) {
      case K::Label:
        if (targets_.contains(m.Label)) forgetAll();
        return;
      case K::Call:
      case K::CallInd:
      case K::RepMovsq:
      case K::RepStosq:
      case K::Push:
      case K::Pop:
      case K::Leave:
      case K::Ret:
      case K::Jmp:
      case K::Ud2:
        return forgetAll();
      case K::Load:
        if (throughBase(m)) return load(m);
        break;
      case K::Store:
        if (throughBase(m)) return store(m);
        // A spill's bytes no address reaches; any other store to the frame
        // may be what a base register points at.
        if (m.Spill && m.StackOff != 0) {
          std::erase_if(known_, [&](const Known& k) { return k.address.root == held_[RBP].root; });
        } else {
          known_.clear();
        }
        return;
      case K::Mov:
        if (!m.HasImm && m.StackOff == 0 && width8(m) == 8) {
          held_[m.DstReg & 15] = held_[m.SrcReg & 15];
          return;
        }
        break;
      case K::Lea:
        if (m.Scale == 0 && m.Sym.empty()) {
          Value v = m.StackOff != 0 ? Value{held_[RBP].root, held_[RBP].offset - m.StackOff}
                                    : Value{held_[m.SrcReg & 15].root, held_[m.SrcReg & 15].offset + m.Disp};
          held_[m.DstReg & 15] = v;
          return;
        }
        break;
      case K::Bin:
        if ((m.BinOp == transform::lir::OpKind::Add || m.BinOp == transform::lir::OpKind::Sub) && m.HasImm &&
            m.StackOff == 0 && m.Sym.empty() && width8(m) == 8 && m.Imm > -(int64_t{1} << 40) &&
            m.Imm < (int64_t{1} << 40)) {
          held_[m.DstReg & 15].offset += m.BinOp == transform::lir::OpKind::Add ? m.Imm : -m.Imm;
          return;
        }
        break;
      default:
        break;
    }
    defines(MachDefUse(m).GPDefs);
  }

 private:
  void forgetAll() {
    for (Value& v : held_) v = {++next_, 0};
    known_.clear();
  }
  void defines(uint16_t regs) {
    for (int r = 0; r < 16; r++) {
      if (regs & RegBit(static_cast<GPReg>(r))) held_[r] = {++next_, 0};
    }
  }
  // The register holding the value numbered `value`; -1 when none does.
  int holder(uint32_t value) const {
    for (int r = 0; r < 16; r++) {
      if (r != RSP && held_[r] == Value{value, 0}) return r;
    }
    return -1;
  }
  // The newest fact about an address replaces the ones before it.
  void remember(Known k) {
    std::erase_if(known_, [&](const Known& o) { return o.address == k.address && o.width == k.width; });
    if (known_.size() == kMaxKnown) known_.erase(known_.begin());
    known_.push_back(k);
  }

  Value address(GPReg base, int32_t disp) const { return {held_[base & 15].root, held_[base & 15].offset + disp}; }

  void load(MachInst& m) {
    const Value at = address(m.SrcReg, m.Disp);
    const uint8_t width = width8(m);
    const GPReg dst = m.DstReg & 15;
    for (const Known& k : known_) {
      if (!(k.address == at) || k.width != width) continue;
      int from = holder(k.value);
      if (from < 0) continue;
      if (width == 8 || k.extended == extension(m)) {
        m = {.Kind = K::Mov, .SrcRoot = m.SrcRoot, .DstReg = dst, .SrcReg = static_cast<GPReg>(from), .Width = 8};
        held_[dst] = {k.value, 0};
        return;
      }
      m = {.Kind = K::Ext, .SrcRoot = m.SrcRoot, .DstReg = dst, .SrcReg = static_cast<GPReg>(from), .Width = width,
           .Signed = m.Signed};
      break;
    }
    held_[dst] = {++next_, 0};
    remember({at, width, held_[dst].root, extension(m)});
  }
  static Extended extension(const MachInst& load) { return load.Signed ? Extended::Signed : Extended::Unsigned; }

  void store(const MachInst& m) {
    const Value at = address(m.DstReg, m.Disp);
    const int64_t lo = at.offset, hi = lo + width8(m);
    std::erase_if(known_, [&](const Known& k) {
      return k.address.root != at.root || (k.address.offset < hi && lo < k.address.offset + k.width);
    });
    // A value stored whole, not a register holding a constant more than it.
    const Value& v = held_[m.SrcReg & 15];
    if (v.offset == 0) remember({at, width8(m), v.root});
  }

  absl::flat_hash_set<int64_t> targets_;
  Value held_[16] = {};
  uint32_t next_ = 0;
  std::vector<Known> known_;
};

}  // namespace

std::vector<MachInst> ForwardLoads(std::vector<MachInst> list, bool* forwarded) {
  Forwarder f(list);
  size_t kept = 0;
  bool any = false;
  for (MachInst& m : list) {
    bool load = m.Kind == K::Load;
    f.Step(m);
    any |= load && m.Kind != K::Load;
    // A load that became a copy of a register into itself goes.
    if (m.Kind == K::Mov && !m.HasImm && m.StackOff == 0 && m.Width == 8 && m.DstReg == m.SrcReg) continue;
    list[kept++] = m;
  }
  list.resize(kept);
  if (forwarded != nullptr) *forwarded = any;
  return list;
}

}  // namespace ryn::generator::x64
