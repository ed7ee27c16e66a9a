// Floating-point constants, arithmetic, comparisons and conversions. Between
// operations a float travels as its raw bits in a general register (an f32
// as its 32-bit pattern with the upper half zero); each operation moves its
// operands into v0 and v1, computes there and moves the result back to x0.

#include "generator/arm64/encode.h"
#include "generator/arm64/walker.h"
#include "support/format.h"
#include "transform/intern/bits.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
using intern::PrimKind;

namespace {

constexpr uint8_t kF32 = static_cast<uint8_t>(PrimKind::F32);

// x0 (and x1) into d0 (d1) or s0 (s1).
void toVector(Stream& s, uint8_t kind, uint32_t v, uint32_t x) {
  if (kind == kF32) {
    fmovFromGprS(s, v, x);
  } else {
    fmovFromGprD(s, v, x);
  }
}

void fromVector(Stream& s, uint8_t kind, uint32_t x, uint32_t v) {
  if (kind == kF32) {
    fmovToGprS(s, x, v);
  } else {
    fmovToGprD(s, x, v);
  }
}

}  // namespace

std::optional<uint64_t> Walker::floatBits(Index value, Index t) const { return floatConstBits(pool, value, t); }

std::optional<uint64_t> floatConstBits(const Pool& pool, Index value, Index t) {
  auto* f = pool.GetIf<intern::FloatValue>(value);
  if (f == nullptr || floatKind(pool, t) == 0) return std::nullopt;
  return intern::FloatBits(pool, *f, t);
}

// x0 op x1 for floats of the left operand's kind.
Fail Walker::floatBinOp(lir::OpKind op, uint8_t kind) {
  toVector(s, kind, 0, 0);
  toVector(s, kind, 1, 1);
  bool f32 = kind == kF32;
  switch (op) {
    case lir::OpKind::Add: f32 ? faddS(s, 0, 0, 1) : faddD(s, 0, 0, 1); break;
    case lir::OpKind::Sub: f32 ? fsubS(s, 0, 0, 1) : fsubD(s, 0, 0, 1); break;
    case lir::OpKind::Mul: f32 ? fmulS(s, 0, 0, 1) : fmulD(s, 0, 0, 1); break;
    case lir::OpKind::Div: f32 ? fdivS(s, 0, 0, 1) : fdivD(s, 0, 0, 1); break;
    case lir::OpKind::Eq: case lir::OpKind::Ne: case lir::OpKind::Lt: case lir::OpKind::Le:
    case lir::OpKind::Gt: case lir::OpKind::Ge: {
      if (f32) {
        fcmpS(s, 0, 1);
      } else {
        fcmpD(s, 0, 1);
      }
      // Conditions false when the operands are unordered (a NaN), except ne.
      uint32_t c = kCondGE;
      switch (op) {
        case lir::OpKind::Eq: c = kCondEQ; break;
        case lir::OpKind::Ne: c = kCondNE; break;
        case lir::OpKind::Lt: c = kCondCC; break;
        case lir::OpKind::Le: c = kCondLS; break;
        case lir::OpKind::Gt: c = kCondGT; break;
        default: break;
      }
      cset(s, 0, c);
      return std::nullopt;
    }
    default:
      return failf(support::Format("unsupported float binary op {}", lir::String(op)));
  }
  fromVector(s, kind, 0, 0);
  return std::nullopt;
}

Fail Walker::floatNeg(uint8_t kind) {
  toVector(s, kind, 0, 0);
  if (kind == kF32) {
    fnegS(s, 0, 0);
  } else {
    fnegD(s, 0, 0);
  }
  fromVector(s, kind, 0, 0);
  return std::nullopt;
}

// A conversion from or to a float of the value in x0. Float to integer
// rounds toward zero and clamps to the target's range, NaN giving 0, as
// the other targets do: the instruction saturates at 64 bits, and a narrow
// target is clamped after it.
Fail Walker::floatCast(Index from, Index to) {
  uint8_t fk = floatKind(pool, from), tk = floatKind(pool, to);
  if (fk != 0 && tk != 0) {
    if (fk == tk) return std::nullopt;
    toVector(s, fk, 0, 0);
    if (tk == kF32) {
      fcvtSfromD(s, 0, 0);
    } else {
      fcvtDfromS(s, 0, 0);
    }
    fromVector(s, tk, 0, 0);
    return std::nullopt;
  }
  if (fk != 0) {
    auto k = prim(pool, to);
    if (!k) return notBuilt(support::Format("a conversion to {}", typeText(to)));
    bool u = primUnsigned(pool, to);
    toVector(s, fk, 0, 0);
    if (fk == kF32) {
      u ? fcvtzuS(s, 0, 0) : fcvtzsS(s, 0, 0);
    } else {
      u ? fcvtzuD(s, 0, 0) : fcvtzsD(s, 0, 0);
    }
    int64_t lo = 0;
    uint64_t hi = 1;  // a bool
    if (*k != PrimKind::Bool) {
      if (!intern::IsIntegerPrim(*k)) return std::nullopt;
      uint32_t bits = intern::PrimBytes(*k, 8) * 8;
      if (bits >= 64) return std::nullopt;  // saturated already
      if (intern::IsSignedInt(*k)) {
        lo = -(int64_t{1} << (bits - 1));
        hi = (uint64_t{1} << (bits - 1)) - 1;
      } else {
        hi = (uint64_t{1} << bits) - 1;
      }
    }
    movImm(s, 9, hi);
    cmpReg(s, 0, 9);
    csel(s, 0, 9, 0, u ? kCondHI : kCondGT);
    if (!u) {
      movImm(s, 9, static_cast<uint64_t>(lo));
      cmpReg(s, 0, 9);
      csel(s, 0, 9, 0, kCondLT);
    }
    return std::nullopt;
  }
  // Integer to float: x0 holds the integer extended as its type reads.
  bool u = primUnsigned(pool, from);
  if (tk == kF32) {
    u ? ucvtfS(s, 0, 0) : scvtfS(s, 0, 0);
  } else {
    u ? ucvtfD(s, 0, 0) : scvtfD(s, 0, 0);
  }
  fromVector(s, tk, 0, 0);
  return std::nullopt;
}

}  // namespace ryn::generator::arm64
