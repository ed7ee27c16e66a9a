// Floating-point constants, arithmetic, comparisons and conversions, through
// the XMM registers.
#include "generator/x64/walker.h"

namespace ryn::generator::x64 {

uint8_t Walker::floatWidth(Index t) const {
  uint8_t w = FloatBytes(&pool_, t);
  return w != 0 ? w : 8;
}

void Walker::floatResult(uint8_t w) {
  raxFromXmm(0);
  if (w == 4) emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 4});
}

support::Result<Val> Walker::floatBinary(const lir::BinOp& b) {
  uint8_t w = floatWidth(b.L->Type());
  auto lv = expr(b.L);
  if (!lv) return lv;
  int32_t left = spillTemp();
  store(left, RAX, 8);
  auto rv = expr(b.R);
  if (!rv) return rv;
  xmmFromRAX(1);
  load(RAX, left, 8, false);
  xmmFromRAX(0);
  using O = lir::OpKind;
  switch (b.Op) {
    case O::Add:
    case O::Sub:
    case O::Mul:
    case O::Div:
      emit({.Kind = K::FloatBin, .DstReg = 0, .SrcReg = 1, .Width = w, .BinOp = b.Op});
      floatResult(w);
      return Val::Scalar;
    case O::Eq:
    case O::Ne: {
      ucomi(0, 1, w);
      bool eq = b.Op == O::Eq;
      setcc(RAX, eq ? CCEqual : CCNotEqual);
      setcc(RCX, eq ? CCNoParity : CCParity);
      emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 1});
      emit({.Kind = K::Ext, .DstReg = RCX, .SrcReg = RCX, .Width = 1});
      bin(eq ? O::And : O::Or, RAX, RCX);
      return Val::Scalar;
    }
    case O::Lt:
    case O::Le:
    case O::Gt:
    case O::Ge: {
      // a < b is b > a: "above" is false when the operands are unordered.
      bool swap = b.Op == O::Lt || b.Op == O::Le;
      ucomi(swap ? 1 : 0, swap ? 0 : 1, w);
      setcc(RAX, b.Op == O::Lt || b.Op == O::Gt ? CCAbove : CCAboveEqual);
      emit({.Kind = K::Ext, .DstReg = RAX, .SrcReg = RAX, .Width = 1});
      return Val::Scalar;
    }
    default:
      return fail("float " + std::string(lir::String(b.Op)));
  }
}

int64_t Walker::doubleBits(double d) {
  int64_t bits = 0;
  std::memcpy(&bits, &d, 8);
  return bits;
}

void Walker::xmmConst(GPReg x, double d) {
  movImm(RCX, doubleBits(d));
  emit({.Kind = K::XmmFromGP, .DstReg = x, .SrcReg = RCX});
}

support::Error Walker::floatToInt(uint8_t fromWidth, Index to) {
  auto* p = pool_.GetIf<intern::PrimitiveType>(to);
  if (p == nullptr || !intern::IsIntKind(p->Kind)) return fail("float cast to " + intern::Format(pool_, to));
  // The range of the integer type: a value beyond it saturates to the
  // nearest end. The ends as doubles round up where the type is wider than
  // a double's mantissa (2^63 and 2^64), so the compares take them as the
  // first value out of range.
  uint32_t bits = intern::PrimBytes(p->Kind, 8) * 8;
  bool sign = intern::IsSignedInt(p->Kind);
  int64_t loBits = sign ? (bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1))) : 0;
  int64_t hiBits = sign ? (bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1)
                        : (bits == 64 ? -1 : (int64_t{1} << bits) - 1);
  double lo = static_cast<double>(loBits);
  double hi = sign || bits < 64 ? static_cast<double>(hiBits) : 18446744073709551616.0;
  bool u64 = !sign && bits == 64;
  xmmFromRAX(0);
  if (fromWidth == 4) emit({.Kind = K::FloatWiden, .DstReg = 0, .SrcReg = 0});
  int64_t zero = newLabel(), high = newLabel(), low = newLabel(), done = newLabel();
  ucomi(0, 0, 8);
  jcc(CCParity, zero);
  xmmConst(1, hi);
  ucomi(0, 1, 8);
  jcc(CCAboveEqual, high);
  xmmConst(1, lo);
  ucomi(0, 1, 8);
  jcc(CCBelowEqual, low);
  if (u64) {
    // Above the signed range the value is converted less 2^63.
    int64_t small = newLabel();
    xmmConst(1, 9223372036854775808.0);
    ucomi(0, 1, 8);
    jcc(CCBelow, small);
    emit({.Kind = K::FloatBin, .DstReg = 0, .SrcReg = 1, .Width = 8, .BinOp = lir::OpKind::Sub});
    emit({.Kind = K::CvttToInt, .DstReg = RAX, .SrcReg = 0, .Width = 8});
    movImm(RCX, INT64_MIN);
    bin(lir::OpKind::Xor, RAX, RCX);
    jmp(done);
    label(small);
  }
  emit({.Kind = K::CvttToInt, .DstReg = RAX, .SrcReg = 0, .Width = 8});
  jmp(done);
  label(zero);
  movImm(RAX, 0);
  jmp(done);
  label(high);
  movImm(RAX, hiBits);
  jmp(done);
  label(low);
  movImm(RAX, loBits);
  label(done);
  narrow(to);
  return {};
}

void Walker::intToFloat(Index from, uint8_t w) {
  auto* p = pool_.GetIf<intern::PrimitiveType>(from);
  bool u64 = p != nullptr && (p->Kind == intern::PrimKind::U64 || p->Kind == intern::PrimKind::UW);
  if (!u64) {
    emit({.Kind = K::IntToFloat, .DstReg = 0, .SrcReg = RAX, .Width = w});
    floatResult(w);
    return;
  }
  // Above the signed range: half the value, its low bit kept for the
  // rounding, converted and doubled.
  int64_t big = newLabel(), done = newLabel();
  testReg(RAX);
  jcc(CCSign, big);
  emit({.Kind = K::IntToFloat, .DstReg = 0, .SrcReg = RAX, .Width = w});
  jmp(done);
  label(big);
  mov(RCX, RAX);
  binImm(lir::OpKind::Shr, RCX, 1);
  movImm(RDX, 1);
  bin(lir::OpKind::And, RAX, RDX);
  bin(lir::OpKind::Or, RCX, RAX);
  emit({.Kind = K::IntToFloat, .DstReg = 0, .SrcReg = RCX, .Width = w});
  emit({.Kind = K::FloatBin, .DstReg = 0, .SrcReg = 0, .Width = w, .BinOp = lir::OpKind::Add});
  label(done);
  floatResult(w);
}

}  // namespace ryn::generator::x64
