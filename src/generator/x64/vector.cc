#include "generator/x64/vector.h"

#include <array>
#include <utility>

#include "support/fatal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
using lir::passes::VecExpr;
using lir::passes::VecKind;
using lir::passes::VecPlan;
using K = MachOpKind;

// The stream pointers, by stream.
constexpr std::array<GPReg, 2> kStreamRegs = {R10, R11};
// The bound and the last induction value a whole vector may start at.
constexpr GPReg kBoundReg = R8, kLimitReg = R9;
// The scratch registers of term evaluation: xmm3 to xmm8.
constexpr GPReg kFirstScratch = 3, kScratchCount = 6;

class Preamble {
 public:
  Preamble(VecHost& host, const VecPlan& plan) : h_(host), p_(plan) {}

  support::Error Run() {
    int64_t skip = h_.NewLabel();
    int64_t lanes = p_.Lanes;
    // The bound is evaluated once: the loop keeps it and the last start of
    // a whole vector in registers that nothing inside touches, so that no
    // test inside can clobber the vector registers. A 64-bit bound within
    // `lanes` of the smallest value leaves everything to the scalar loop;
    // otherwise i <= bound - lanes never wraps, and neither does i + lanes.
    if (auto err = h_.ValueInRAX(p_.Bound)) return err;
    mov(kBoundReg, RAX);
    binImm(lir::OpKind::Sub, RAX, lanes);
    jcc(CCOverflow, skip);
    mov(kLimitReg, RAX);
    // Fewer than `lanes` iterations left from the start.
    if (auto w = h_.LoadSlot(p_.Induction, RAX); !w) return w.error();
    cmp(RAX, kLimitReg);
    jcc(CCGreater, skip);
    // A bound check in the body could fail in some iteration: all scalar,
    // so it fails where it would without vectors.
    for (const lir::passes::VecGuard& g : p_.Guards) {
      if (g.Limit != nullptr) {
        if (auto err = h_.ValueInRAX(g.Limit)) return err;
      } else {
        h_.Emit({.Kind = K::Mov, .DstReg = RAX, .HasImm = true, .Imm = g.Value, .Width = 8});
      }
      // bound > g, or bound - 1 > g for a strict check; bound - 1 cannot
      // wrap, as bound - lanes did not.
      GPReg bound = kBoundReg;
      if (g.Strict) {
        h_.Emit({.Kind = K::Lea, .DstReg = RCX, .SrcReg = kBoundReg, .Width = 8, .Disp = -1});
        bound = RCX;
      }
      cmp(bound, RAX);
      jcc(CCGreater, skip);
    }
    if (p_.ZeroGuard) {
      if (auto w = h_.LoadSlot(p_.Induction, RAX); !w) return w.error();
      h_.Emit({.Kind = K::Cmp, .DstReg = RAX, .HasImm = true, .Imm = 0, .Width = 8});
      jcc(CCLess, skip);
    }
    for (size_t k = 0; k < p_.Streams.size(); k++) {
      if (auto err = h_.ValueInRAX(p_.Streams[k])) return err;
      mov(streamReg(static_cast<int64_t>(k)), RAX);
    }
    for (const lir::passes::VecSplat* s : p_.Splats) {
      if (auto err = h_.ValueInRAX(s->Value)) return err;
      splatRAX(s->Reg);
    }
    h_.Emit({.Kind = K::VecZero, .DstReg = 0});
    if (p_.UsesIndex) {
      if (auto err = indexInit()) return err;
    }
    // The induction lives in RAX while the vector loop runs.
    if (auto w = h_.LoadSlot(p_.Induction, RAX); !w) return w.error();
    int64_t top = h_.NewLabel(), exit = h_.NewLabel();
    label(top);
    cmp(RAX, kLimitReg);
    jcc(CCGreater, exit);
    scratch_.fill(false);
    for (const lir::passes::VecTerm& term : p_.Terms) {
      auto r = eval(*term.Expr);
      if (!r) return r.error();
      vecBin(term.Negate ? lir::OpKind::Sub : lir::OpKind::Add, 0, r->first);
      if (r->second) release(r->first);
    }
    for (size_t k = 0; k < p_.Streams.size(); k++) binImm(lir::OpKind::Add, streamReg(static_cast<int64_t>(k)), 16);
    if (p_.UsesIndex) vecBin(lir::OpKind::Add, 1, 2);
    binImm(lir::OpKind::Add, RAX, lanes);
    h_.Emit({.Kind = K::Jmp, .Label = top});
    label(exit);
    if (auto err = h_.StoreSlot(p_.Induction, RAX)) return err;
    // The sum across the lanes, in every lane of xmm0.
    h_.Emit({.Kind = K::VecShuffle, .DstReg = 3, .SrcReg = 0, .Imm = 78});
    vecBin(lir::OpKind::Add, 0, 3);
    if (p_.LaneW == 4) {
      h_.Emit({.Kind = K::VecShuffle, .DstReg = 3, .SrcReg = 0, .Imm = 177});
      vecBin(lir::OpKind::Add, 0, 3);
    }
    h_.Emit({.Kind = K::GPFromXmm, .DstReg = RAX, .SrcReg = 0});
    auto w = h_.LoadSlot(p_.Acc, RCX);
    if (!w) return w.error();
    h_.Emit({.Kind = K::Bin, .DstReg = RCX, .SrcReg = RAX, .Width = *w, .BinOp = lir::OpKind::Add});
    if (auto err = h_.StoreSlot(p_.Acc, RCX)) return err;
    label(skip);
    return {};
  }

 private:
  void mov(GPReg dst, GPReg src) { h_.Emit({.Kind = K::Mov, .DstReg = dst, .SrcReg = src, .Width = 8}); }
  void binImm(lir::OpKind o, GPReg dst, int64_t imm) {
    h_.Emit({.Kind = K::Bin, .DstReg = dst, .HasImm = true, .Imm = imm, .Width = 8, .BinOp = o});
  }
  void cmp(GPReg a, GPReg b) { h_.Emit({.Kind = K::Cmp, .DstReg = a, .SrcReg = b, .Width = 8}); }
  void jcc(uint8_t cc, int64_t l) { h_.Emit({.Kind = K::Jcc, .Label = l, .CC = cc}); }
  void label(int64_t l) { h_.Emit({.Kind = K::Label, .Label = l}); }
  void vecBin(lir::OpKind o, GPReg dst, GPReg src) {
    h_.Emit({.Kind = K::VecBin, .DstReg = dst, .SrcReg = src, .Width = p_.LaneW, .BinOp = o});
  }
  void copy(GPReg dst, GPReg src) { h_.Emit({.Kind = K::VecShuffle, .DstReg = dst, .SrcReg = src, .Imm = 228}); }

  static GPReg streamReg(int64_t k) {
    if (k < 0 || k >= static_cast<int64_t>(kStreamRegs.size())) {
      support::Fatal("simd", "stream " + std::to_string(k) + " has no register");
    }
    return kStreamRegs[static_cast<size_t>(k)];
  }

  // RAX into every lane of xmm<reg>.
  void splatRAX(GPReg reg) {
    h_.Emit({.Kind = K::XmmFromGP, .DstReg = reg, .SrcReg = RAX});
    if (p_.LaneW == 4) {
      h_.Emit({.Kind = K::VecShuffle, .DstReg = reg, .SrcReg = reg, .Imm = 0});
    } else {
      h_.Emit({.Kind = K::VecInterleaveLo, .DstReg = reg, .SrcReg = reg});
    }
  }

  // xmm1 = {i, i+1, ...} and xmm2 = {lanes, ...}, the offsets built from an
  // all-ones register with shifts, without constant data.
  support::Error indexInit() {
    if (p_.LaneW == 8) {
      h_.Emit({.Kind = K::VecAllOnes, .DstReg = 1});
      h_.Emit({.Kind = K::VecShiftImm, .DstReg = 1, .Imm = 63, .Width = 8, .BinOp = lir::OpKind::Shr});
      h_.Emit({.Kind = K::VecShiftBytes, .DstReg = 1, .Imm = 8});
    } else {
      h_.Emit({.Kind = K::VecAllOnes, .DstReg = 2});
      h_.Emit({.Kind = K::VecShiftImm, .DstReg = 2, .Imm = 31, .Width = 4, .BinOp = lir::OpKind::Shr});
      copy(1, 2);
      h_.Emit({.Kind = K::VecShiftBytes, .DstReg = 1, .Imm = 4});
      vecBin(lir::OpKind::Add, 1, 2);
      copy(3, 1);
      h_.Emit({.Kind = K::VecShiftBytes, .DstReg = 3, .Imm = 8});
      vecBin(lir::OpKind::Add, 1, 3);
      vecBin(lir::OpKind::Sub, 1, 2);
    }
    if (auto w = h_.LoadSlot(p_.Induction, RAX); !w) return w.error();
    splatRAX(3);
    vecBin(lir::OpKind::Add, 1, 3);
    h_.Emit({.Kind = K::Mov, .DstReg = RAX, .HasImm = true, .Imm = p_.Lanes, .Width = 4});
    splatRAX(2);
    return {};
  }

  support::Result<GPReg> alloc() {
    for (GPReg k = 0; k < kScratchCount; k++) {
      if (!scratch_[k]) {
        scratch_[k] = true;
        return static_cast<GPReg>(kFirstScratch + k);
      }
    }
    return support::Error::New("simd: eval scratch exhausted");
  }
  void release(GPReg r) {
    if (r >= kFirstScratch && r < kFirstScratch + kScratchCount) scratch_[r - kFirstScratch] = false;
  }

  // The register that holds the lanes of e, and whether it is a scratch
  // register the caller owns (may overwrite, and frees).
  support::Result<std::pair<GPReg, bool>> eval(const VecExpr& e) {
    switch (e.Kind) {
      case VecKind::Load: {
        auto s = alloc();
        if (!s) return s.error();
        h_.Emit({.Kind = K::VecLoad, .DstReg = *s, .SrcReg = streamReg(e.Stream), .Disp = 0});
        return std::pair{*s, true};
      }
      case VecKind::Splat: return std::pair{e.Splat->Reg, false};
      case VecKind::Index: return std::pair{GPReg{1}, false};
      case VecKind::Bin: {
        auto l = eval(*e.L);
        if (!l) return l;
        GPReg left = l->first;
        if (!l->second) {
          auto s = alloc();
          if (!s) return s.error();
          copy(*s, left);
          left = *s;
        }
        auto r = eval(*e.R);
        if (!r) return r;
        vecBin(e.Op, left, r->first);
        if (r->second) release(r->first);
        return std::pair{left, true};
      }
    }
    return support::Error::New("simd: unknown vector expression");
  }

  VecHost& h_;
  const VecPlan& p_;
  std::array<bool, kScratchCount> scratch_{};
};

}  // namespace

support::Error EmitVecPreamble(VecHost& host, const VecPlan& plan) { return Preamble(host, plan).Run(); }

}  // namespace ryn::generator::x64
