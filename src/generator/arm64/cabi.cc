// The boundary with C under the AArch64 procedure call standard, for what
// crosses it by value as an aggregate (a struct or a C union): calls of C
// functions that take or return one, and the parameters and results of
// bodies C calls. Homogeneous float aggregates of one to four members travel
// member by member in v registers; other aggregates of at most 16 bytes in
// one or two general registers; larger ones by reference (a copy's address)
// and, as results, through the block whose address is in x8. An aggregate
// whose floats form no such HFA travels as integer words, its float bits as
// they lie in memory, as C passes it. Pieces are homed in
// order; an aggregate that does not fit the registers left of
// its class goes whole to the stack in its own layout, and the registers of
// that class are then taken; calls and bodies follow the same rule.
#include "generator/arm64/encode.h"
#include "generator/arm64/walker.h"
#include "generator/layout/lp64/lp64.h"
#include "support/format.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;
using intern::PrimKind;

namespace {

// The HFA walk: every member a float of one kind, at its offset.
bool hfaWalk(const Pool& pool, Index t, uint32_t base, uint8_t& kind, std::vector<uint32_t>& offs) {
  if (t == 0) return false;
  if (uint8_t k = floatKind(pool, t)) {
    if (kind != 0 && kind != k) return false;
    kind = k;
    offs.push_back(base);
    return offs.size() <= 4;
  }
  if (auto* st = pool.GetIf<intern::StructType>(t)) {
    uint32_t off = 0;
    for (const intern::FieldEntry& f : st->Fields) {
      off = alignUp(off, std::max<uint32_t>(1, lp64::AlignOf(pool, f.Type)));
      if (!hfaWalk(pool, f.Type, base + off, kind, offs)) return false;
      off += lp64::FieldByteSize(pool, f.Type);
    }
    return true;
  }
  if (auto* u = pool.GetIf<intern::CUnionType>(t)) {
    // Every member made of floats of one kind: the union is as many of
    // them as fill its size.
    for (const intern::FieldEntry& f : u->Fields) {
      std::vector<uint32_t> memberOffs;
      if (!hfaWalk(pool, f.Type, 0, kind, memberOffs)) return false;
    }
    if (kind == 0) return false;
    uint32_t width = kind == static_cast<uint8_t>(PrimKind::F32) ? 4 : 8;
    uint32_t size = lp64::AggregateByteSize(pool, t);
    for (uint32_t off = 0; off < size; off += width) offs.push_back(base + off);
    return offs.size() <= 4;
  }
  if (auto* a = pool.GetIf<intern::ArrayType>(t)) {
    uint32_t stride = lp64::ElemStride(pool, a->Elem);
    uint64_t n = intern::ArrayLen(*a);
    for (uint64_t i = 0; i < n; i++) {
      if (!hfaWalk(pool, a->Elem, base + static_cast<uint32_t>(i) * stride, kind, offs)) return false;
    }
    return true;
  }
  return false;
}

// The scalar a one-field struct is held as.
Index innerScalar(const Pool& pool, Index t) {
  while (auto* st = t == 0 ? nullptr : pool.GetIf<intern::StructType>(t)) {
    if (st->Fields.size() != 1) break;
    t = st->Fields[0].Type;
  }
  return t;
}

}  // namespace

bool cabiAggregate(const Pool& pool, Index t) {
  return t != 0 && (pool.GetIf<intern::StructType>(t) != nullptr || pool.GetIf<intern::CUnionType>(t) != nullptr);
}

std::optional<std::string> cabiClassify(const Pool& pool, Index t, CABIClass& out) {
  out = CABIClass{};
  out.held = lirAddressed(pool, t);
  // A struct without fields takes no bytes in C (and no register), whatever
  // word the walker holds it in.
  auto* st = pool.GetIf<intern::StructType>(t);
  out.size = st != nullptr && st->Fields.empty() ? 0 : lp64::AggregateByteSize(pool, t);
  if (out.size == 0) return std::nullopt;
  uint8_t kind = 0;
  std::vector<uint32_t> offs;
  if (hfaWalk(pool, t, 0, kind, offs) && kind != 0 && !offs.empty()) {
    out.hfa = true;
    out.f32 = kind == static_cast<uint8_t>(PrimKind::F32);
    out.hfaOffsets = std::move(offs);
    return std::nullopt;
  }
  if (out.size <= 16) {
    out.words = static_cast<int>((out.size + 7) / 8);
  } else {
    out.memory = true;
  }
  return std::nullopt;
}

std::vector<CABIPiece> cabiPieces(const Pool& pool, Index t, const CABIClass& k, size_t arg) {
  std::vector<CABIPiece> out;
  if (!cabiAggregate(pool, t)) {
    uint8_t fk = floatKind(pool, t);
    out.push_back({arg, 0, 8, false, fk != 0, fk == static_cast<uint8_t>(PrimKind::F32), true});
    return out;
  }
  if (k.size == 0) return out;
  if (k.memory) {
    out.push_back({arg, 0, 8, true, false, false, false});
  } else if (!k.held) {
    // A one-field struct is its field's value itself.
    out.push_back({arg, 0, 8, false, k.hfa, k.hfa && k.f32, true});
  } else if (k.hfa) {
    for (uint32_t off : k.hfaOffsets) out.push_back({arg, off, k.f32 ? 4u : 8u, false, true, k.f32, false});
  } else {
    for (int w = 0; w < k.words; w++) {
      uint32_t off = 8 * static_cast<uint32_t>(w);
      out.push_back({arg, off, std::min<uint32_t>(8, k.size - off), false, false, false, false});
    }
  }
  return out;
}

void cabiHome(std::vector<CABIPiece>& pieces, const std::vector<CABIClass>& classes, int32_t& stackBytes) {
  uint32_t nextX = 0, nextV = 0;
  int32_t stack = 0;
  std::vector<CABIPiece> out;
  for (size_t at = 0; at < pieces.size();) {
    size_t end = at;
    while (end < pieces.size() && pieces[end].arg == pieces[at].arg) end++;
    bool parts = !pieces[at].value && !pieces[at].byPtr;
    uint32_t needX = 0, needV = 0;
    for (size_t k = at; k < end; k++) (pieces[k].isFloat ? needV : needX)++;
    if (parts && (nextX + needX > 8 || nextV + needV > 8)) {
      // An aggregate that does not fit the registers left of its class goes
      // whole to the stack, in its own layout a word at a time, and no
      // later argument takes a register of that class.
      if (needX > 0) nextX = 8;
      if (needV > 0) nextV = 8;
      uint32_t size = classes[pieces[at].arg].size;
      for (uint32_t off = 0; off < size; off += 8) {
        CABIPiece w{pieces[at].arg, off, std::min<uint32_t>(8, size - off), false, false, false, false};
        w.onStack = true;
        w.stackOff = stack;
        stack += 8;
        out.push_back(w);
      }
      at = end;
      continue;
    }
    for (; at < end; at++) {
      CABIPiece p = pieces[at];
      uint32_t& next = p.isFloat ? nextV : nextX;
      if (next < 8) {
        p.reg = next++;
      } else {
        p.onStack = true;
        p.stackOff = stack;
        stack += 8;
      }
      out.push_back(p);
    }
  }
  pieces = std::move(out);
  stackBytes = (stack + 15) & ~15;
}

// n bytes at [base + off] into rd, reading no byte past them (x10 and x11
// as scratch).
void Walker::loadExact(uint32_t rd, uint32_t base, int64_t off, uint32_t n) {
  if (n == 1 || n == 2 || n == 4 || n == 8) {
    load(n, false, rd, base, off);
    return;
  }
  uint32_t low = n >= 4 ? 4 : 2;
  load(low, false, 10, base, off);
  for (uint32_t k = low; k < n;) {
    uint32_t w = n - k >= 2 ? 2 : 1;
    load(w, false, 11, base, off + k);
    lslImm(s, 11, 11, 8 * k);
    orrReg(s, 10, 10, 11);
    k += w;
  }
  movReg(s, rd, 10);
}

bool Walker::needsCABI(const lir::Call& c) const {
  if (cabiAggregate(pool, c.Type())) return true;
  for (const Node* a : c.Args) {
    if (cabiAggregate(pool, a->Type())) return true;
  }
  return false;
}

Fail Walker::emitCABICall(const lir::Call& c) {
  Index result = c.Type();
  CABIClass rk;
  bool aggResult = cabiAggregate(pool, result);
  if (aggResult) {
    if (auto why = cabiClassify(pool, result, rk)) return failf(support::Format("C function {} result: {}", c.Target, *why));
  }
  uint32_t resultBlock = 0;
  if (aggResult && rk.memory) resultBlock = g.allocAgg(round16(rk.size));
  std::vector<CABIPiece> pieces;
  std::vector<CABIClass> classes(c.Args.size());
  for (size_t i = 0; i < c.Args.size(); i++) {
    Index t = c.Args[i]->Type();
    if (!hasValue(t)) continue;
    if (cabiAggregate(pool, t)) {
      if (auto why = cabiClassify(pool, t, classes[i])) {
        return failf(support::Format("C function {} argument {}: {}", c.Target, i + 1, *why));
      }
    }
    std::vector<CABIPiece> more = cabiPieces(pool, t, classes[i], i);
    pieces.insert(pieces.end(), more.begin(), more.end());
  }
  // Each argument into a temporary; one passed by reference is copied
  // first, so that the callee, which owns what it receives, cannot change
  // the caller's value.
  std::vector<int> temps(c.Args.size(), -1);
  for (size_t i = 0; i < c.Args.size(); i++) {
    if (auto err = emit(c.Args[i])) return err;
    if (classes[i].memory) {
      uint32_t block = g.allocAgg(round16(classes[i].size));
      g.emitAggAddr(s, 9, block);
      aggCopy(9, 0, classes[i].size);
      movReg(s, 0, 9);
    }
    temps[i] = Walker::temp();
    strXFrame(s, 0, static_cast<uint32_t>(temps[i]));
  }
  int32_t area = 0;
  cabiHome(pieces, classes, area);
  if (area > 4095) return failf(support::Format("a call of C function {} passes {} bytes on the stack", c.Target, area));
  if (area > 0) subImm(s, 31, 31, static_cast<uint32_t>(area));
  for (const CABIPiece& p : pieces) {
    ldrXFrame(s, 9, static_cast<uint32_t>(temps[p.arg]));
    uint32_t so = static_cast<uint32_t>(p.stackOff);
    if (p.isFloat && !p.value) {
      // An HFA member.
      if (p.onStack) {
        load(p.isF32 ? 4 : 8, false, 10, 9, p.off);
        strX(s, 10, 31, so);
      } else if (p.isF32) {
        ldrS(s, p.reg, 9, p.off);
      } else {
        ldrD(s, p.reg, 9, p.off);
      }
      continue;
    }
    if (!p.value && !p.byPtr) loadExact(9, 9, p.off, p.width);  // a word of an aggregate
    if (p.onStack) {
      strX(s, 9, 31, so);
    } else if (p.isFloat) {
      if (p.isF32) {
        fmovFromGprS(s, p.reg, 9);
      } else {
        fmovFromGprD(s, p.reg, 9);
      }
    } else {
      movReg(s, p.reg, 9);
    }
  }
  for (size_t i = 0; i < c.Args.size(); i++) g.freeTemp();
  if (aggResult && rk.memory) g.emitAggAddr(s, 8, resultBlock);
  const lir::Function* target = mod.find(c.Target);
  bool own = target != nullptr && target->Body != nullptr;
  if (!own) g.externs.insert(c.Target);
  g.relocs.push_back({static_cast<uint64_t>(s.pos()), c.Target, kRelocCall26, 0, !own});
  bl(s, c.Target);
  if (area > 0) addImm(s, 31, 31, static_cast<uint32_t>(area));
  if (!aggResult) {
    callResult(isNoValue(pool, result) ? kClassNone : callRetClass(pool, result), 0, result, c.Discarded, true);
    return std::nullopt;
  }
  if (rk.size == 0 || c.Discarded) return std::nullopt;
  if (rk.memory) {
    g.emitAggAddr(s, 0, resultBlock);
  } else if (!rk.held) {
    if (rk.hfa) {
      if (rk.f32) {
        fmovToGprS(s, 0, 0);
      } else {
        fmovToGprD(s, 0, 0);
      }
    } else {
      normalize(innerScalar(pool, result));
    }
  } else if (rk.hfa) {
    uint32_t block = g.allocAgg(round16(std::max<uint32_t>(16, rk.size)));
    g.emitAggAddr(s, 9, block);
    for (size_t m = 0; m < rk.hfaOffsets.size(); m++) {
      if (rk.f32) {
        strS(s, static_cast<uint32_t>(m), 9, rk.hfaOffsets[m]);
      } else {
        strD(s, static_cast<uint32_t>(m), 9, rk.hfaOffsets[m]);
      }
    }
    movReg(s, 0, 9);
  } else {
    uint32_t block = g.allocAgg(16);
    g.emitAggAddr(s, 9, block);
    sturX(s, 0, 9, 0);
    if (rk.words == 2) sturX(s, 1, 9, 8);
    movReg(s, 0, 9);
  }
  return std::nullopt;
}

Fail Walker::bindCABIParams() {
  std::vector<CABIPiece> pieces;
  std::vector<CABIClass> classes(fn.Params.size());
  for (size_t j = 0; j < fn.Params.size(); j++) {
    Index t = slotType(fn.Params[j]);
    if (!hasValue(t)) continue;
    if (cabiAggregate(pool, t)) {
      if (auto why = cabiClassify(pool, t, classes[j])) return failf(support::Format("parameter {}: {}", j + 1, *why));
    }
    std::vector<CABIPiece> more = cabiPieces(pool, t, classes[j], j);
    pieces.insert(pieces.end(), more.begin(), more.end());
  }
  int32_t area = 0;
  cabiHome(pieces, classes, area);
  size_t at = 0;
  for (size_t j = 0; j < fn.Params.size(); j++) {
    lir::SlotID slot = fn.Params[j];
    Index t = slotType(slot);
    const CABIClass& k = classes[j];
    size_t end = at;
    while (end < pieces.size() && pieces[end].arg == j) end++;
    if (at == end) continue;
    if (cabiAggregate(pool, t) && k.held && !k.memory) {
      // The pieces go back together in a block of the frame.
      uint32_t block = g.allocAgg(round16(std::max<uint32_t>(16, k.size)));
      g.emitAggAddr(s, 9, block);
      for (; at < end; at++) {
        const CABIPiece& p = pieces[at];
        if (p.onStack) {
          g.emitStackParamLoad(s, 10, p.stackOff);
          store(p.isF32 ? 4 : 8, 10, 9, p.off);
        } else if (!p.isFloat) {
          store(8, p.reg, 9, p.off);
        } else if (p.isF32) {
          strS(s, p.reg, 9, p.off);
        } else {
          strD(s, p.reg, 9, p.off);
        }
      }
      g.storeSlotFromReg(s, slot, 9);
      continue;
    }
    // One piece: a scalar, a one-field struct, or the address of a copy the
    // caller made.
    const CABIPiece& p = pieces[at++];
    if (p.onStack) {
      g.emitStackParamLoad(s, 9, p.stackOff);
    } else if (p.isFloat) {
      if (p.isF32) {
        fmovToGprS(s, 9, p.reg);
      } else {
        fmovToGprD(s, 9, p.reg);
      }
    } else {
      movReg(s, 9, p.reg);
    }
    if (!p.isFloat && !p.byPtr) {
      // C leaves the bits above a narrow argument undefined; every register
      // below this one is already read.
      movReg(s, 0, 9);
      normalize(innerScalar(pool, t));
      movReg(s, 9, 0);
    }
    g.storeSlotFromReg(s, slot, 9);
  }
  return std::nullopt;
}

void Walker::cabiPack() {
  if (!cabiRet_) return;
  const CABIClass& k = *cabiRet_;
  if (!k.held) {
    if (!k.hfa) return;
    if (k.f32) {
      fmovFromGprS(s, 0, 0);
    } else {
      fmovFromGprD(s, 0, 0);
    }
    return;
  }
  movReg(s, 9, 0);
  if (k.hfa) {
    for (size_t m = 0; m < k.hfaOffsets.size(); m++) {
      if (k.f32) {
        ldrS(s, static_cast<uint32_t>(m), 9, k.hfaOffsets[m]);
      } else {
        ldrD(s, static_cast<uint32_t>(m), 9, k.hfaOffsets[m]);
      }
    }
    return;
  }
  if (k.words == 2) loadExact(1, 9, 8, k.size - 8);
  loadExact(0, 9, 0, std::min<uint32_t>(8, k.size));
}

}  // namespace ryn::generator::arm64
