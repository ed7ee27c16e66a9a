// Frames, temporaries, the aggregate area, labels, branches and finalize.
//
// Frame of a function with one, from x29 (= sp after the prologue) upward:
//   0   saved x29, 8 saved x30 (the frame record)
//   16  8-byte homes of frame slots, then the callee-saved register saves
//   S   the result address received in x8, when the result is in memory
//   T   16-byte temporaries (tempMax bytes)
//   A   the aggregate area (aggSize bytes), then padding to 16
//   F   incoming stack arguments
#include "generator/arm64/isel.h"
#include "generator/arm64/abi.h"
#include "generator/arm64/encode.h"
#include "generator/layout/lp64/lp64.h"
#include "generator/native/stack.h"
#include "support/fatal.h"
#include "support/format.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;

// Fixes the lower part of the frame before code is emitted. plan.frameSlots counts slot homes and
// register saves together, so 3 of them put tempBase at 16 + 24 = 40; a result in memory then
// takes offset 40 for its address and moves tempBase to 56.
FuncGen::FuncGen(const Pool& pool, const lir::Fn& fn, std::string name, int retClass,
                 bool cabiBody)
    : pool(pool), fn(fn), name(std::move(name)), retClass(retClass), cabiBody(cabiBody) {
  plan = cabiBody ? planHomesStackOnly(pool, fn) : planHomes(pool, fn);
  // A leaf gets no frame record, so x30 stays in its register and x29 is not set up. That holds
  // only while the body makes no call and uses no temporary or aggregate area, which is what
  // arm64BodyNeedsFrame answers.
  leaf = !cabiBody && plan.frameSlots == 0 && plan.savedRegs.empty() && retClass != kClassMemory &&
         !arm64BodyNeedsFrame(pool, &fn);
  tempBase = 16 + 8 * static_cast<int>(plan.frameSlots);
  if (retClass == kClassMemory) {
    sretOff = static_cast<uint32_t>(tempBase);
    tempBase += 16;
  }
  if (leaf) tempBase = 0;
}

// Checks just what the constructor already knows: slot homes, register saves and the result
// address, so a tempBase of 56 counts as 64. Temporaries and aggregates are still to come, which
// is why finalize tests the limits again on the full size.
support::Error FuncGen::frameFits() const {
  uint64_t fixed = (static_cast<uint64_t>(tempBase) + 15) & ~uint64_t{15};
  if (fixed <= (large ? kMaxLargeFrameSize : kMaxFrameSize)) return {};
  if (large) {
    return support::Error::New(support::Format("a frame of {} bytes is larger than 256 MiB", fixed));
  }
  return support::Error::New(support::Format(
      "frame size {} exceeds the single-instruction reservation limit {}", fixed, kMaxFrameSize));
}

uint32_t FuncGen::slotOff(lir::SlotID slot) const { return plan.slotOffs.at(slot); }

// Widens the low bytes of rn to the full register: the byte 0xff becomes -1 when signed and 255
// when unsigned. An unsigned 4-byte value needs just a 32-bit move, since writing a w register
// clears the upper half. An 8-byte kind emits nothing, not even a move, so rd holds the value then
// only if it is also rn.
void extendInt(Stream& s, uint32_t rd, uint32_t rn, intern::PrimKind kind) {
  bool isSigned = intern::IsSignedInt(kind);
  switch (intern::PrimBytes(kind, 8)) {
    case 1: isSigned ? sxtb(s, rd, rn) : uxtb(s, rd, rn); break;
    case 2: isSigned ? sxth(s, rd, rn) : uxth(s, rd, rn); break;
    case 4: isSigned ? sxtw(s, rd, rn) : movW(s, rd, rn); break;
    default: break;
  }
}

void FuncGen::loadSlotInto(Stream& s, lir::SlotID slot, uint32_t rd) const {
  const SlotHome& h = plan.homes.at(slot);
  if (h.inReg) {
    if (rd != h.reg) movReg(s, rd, h.reg);
    return;
  }
  ldrXFrame(s, rd, slotOff(slot));
  // A narrow integer's home may have been written at the integer's own
  // width, through its address or a field of a one-field struct: the word
  // read is extended again by the slot's type.
  Index t = fn.Slots.at(static_cast<size_t>(slot)).Type;
  // Unwraps nested one-field structs down to the scalar inside, so a struct around a struct around
  // an 8-bit integer is extended as that integer. An empty struct ends at type 0, and the word is
  // then left as loaded.
  while (t != 0 && lp64::IsScalarStructValue(pool, t)) {
    auto* st = pool.GetIf<intern::StructType>(t);
    t = st->Fields.empty() ? 0 : st->Fields[0].Type;
  }
  auto k = t == 0 ? std::nullopt : prim(pool, t);
  if (!k) return;
  if (*k == intern::PrimKind::Bool) {
    uxtb(s, rd, rd);
  } else if (intern::IsIntegerPrim(*k)) {
    extendInt(s, rd, rd, *k);
  }
}

// Writes the whole register to the home. A frame home takes 8 bytes whatever the slot's type, and
// loadSlotInto extends narrow values again on the way back.
void FuncGen::storeSlotFromReg(Stream& s, lir::SlotID slot, uint32_t rs) const {
  const SlotHome& h = plan.homes.at(slot);
  if (h.inReg) {
    if (rs != h.reg) movReg(s, h.reg, rs);
    return;
  }
  strXFrame(s, rs, slotOff(slot));
}

// Leaves the address in x0. A register has no address, so a slot homed in one is reported as a
// failure; forcing such slots into the frame is the job of the home planning.
std::optional<native::Failure> FuncGen::leaSlotHome(Stream& s, lir::SlotID slot) const {
  if (plan.homes.at(slot).inReg) {
    return failf(support::Format(
        "lea of register-homed slot {} (address-taken analysis missed a place)", slot));
  }
  uint32_t off = slotOff(slot);
  // The add immediate holds 12 bits, so 4095 is the largest offset for one instruction. Beyond it
  // x0 carries the offset first, which avoids a second scratch register.
  if (off <= 4095) {
    addImm(s, 0, 29, off);
  } else {
    movImm(s, 0, off);
    addReg(s, 0, 29, 0);
  }
  return std::nullopt;
}

namespace {

// A frame-dependent number: a placeholder movz/movk pair into `rd` in a
// large frame, patched by finalize.
void widePlaceholder(Stream& s, uint32_t rd) {
  // Two instructions are emitted whatever the final number is, so patching changes no code size
  // and recorded label and branch positions stay valid.
  movZ(s, rd, 0, 0);
  movK(s, rd, 0, 1);
}

}  // namespace

// The order matters: sp drops first, the x29/x30 pair is stored at the new sp, and x29 is then set
// to it. Accesses relative to x29 can only follow this.
void FuncGen::emitPrologue(Stream& s) {
  s.comment("prologue");
  if (leaf) return;
  frameFixups.push_back({s.pos(), FrameFixup::kReserve});
  if (large) {
    widePlaceholder(s, 16);
    // Register 31 means sp in the extended-register form of sub, but the zero register in the
    // shifted form, hence subExt here and addExt in the epilogue.
    subExt(s, 31, 31, 16);
  } else {
    subImm(s, 31, 31, 0);
  }
  stpFrame(s);
  movX29Sp(s);
}

// Leaves sp minus the frame size in x17 without moving sp. The size is filled in by finalize, as
// for the reservation itself.
void FuncGen::emitFrameProbe(Stream& s) {
  frameFixups.push_back({s.pos(), FrameFixup::kProbe});
  if (large) {
    widePlaceholder(s, 17);
    subExt(s, 17, 31, 17);
  } else {
    subImm(s, 17, 31, 0);
  }
}

// adrp yields the 4 KiB page of the symbol and the add supplies the low 12 bits: for 0x12345678
// these are 0x12345000 and 0x678. Each relocation is recorded just before its instruction, so that
// s.pos() is that instruction's offset.
void FuncGen::symAddr(Stream& s, uint32_t rd, const std::string& sym) {
  relocs.push_back({static_cast<uint64_t>(s.pos()), sym, kRelocAdrPrelPgHi21, 0});
  adrp(s, rd, sym);
  relocs.push_back({static_cast<uint64_t>(s.pos()), sym, kRelocAddAbsLo12Nc, 0});
  addImmSym(s, rd, rd, sym);
}

// Stores relative to x29, so it must run after the prologue, and before the body overwrites a
// callee-saved register or x8. A leaf has neither saves nor a result in memory, so nothing is
// emitted for it.
void FuncGen::emitEntrySaves(Stream& s) {
  for (size_t j = 0; j < plan.savedRegs.size(); j++) {
    strXFrame(s, plan.savedRegs[j], plan.saveOffs[j]);
    s.noteLast("save " + xn(plan.savedRegs[j]));
  }
  if (retClass == kClassMemory) {
    strXFrame(s, 8, sretOff);
    s.noteLast("spill sret ptr (x8)");
  }
}

void FuncGen::emitEpilogue(Stream& s) {
  s.comment("epilogue");
  if (leaf) {
    ret(s);
    return;
  }
  // The saves are addressed from x29, so they must be reloaded before ldpFrame brings back the
  // caller's x29.
  for (size_t j = 0; j < plan.savedRegs.size(); j++) {
    ldrXFrame(s, plan.savedRegs[j], plan.saveOffs[j]);
    s.noteLast("restore " + xn(plan.savedRegs[j]));
  }
  if (budgetBytes > 0) {
    // x0, x1 and v0 hold the result.
    symAddr(s, 16, std::string(native::kAggregateBudgetSymbol));
    ldrX(s, 17, 16, 0);
    movImm(s, 9, budgetBytes);
    addReg(s, 17, 17, 9);
    strX(s, 17, 16, 0);
    s.noteLast("give back the aggregate budget");
  }
  // The frame record is read before sp moves up, while it still lies inside the reserved frame.
  ldpFrame(s);
  frameFixups.push_back({s.pos(), FrameFixup::kRelease});
  if (large) {
    widePlaceholder(s, 16);
    addExt(s, 31, 31, 16);
  } else {
    addImm(s, 31, 31, 0);
  }
  ret(s);
}

// Temporaries form a stack of 16-byte cells: with tempBase 40 the first is at 40 and a second,
// nested one at 56. tempMax keeps the deepest use, here 32 bytes, and finalize places the
// aggregate area after it.
int FuncGen::allocTemp() {
  int off = tempBase + 16 * tempDepth;
  tempDepth++;
  tempMax = std::max(tempMax, 16 * tempDepth);
  return off;
}

// Releases the most recently allocated cell, so callers must free in reverse order. The cell's
// offset is handed out again by the next allocTemp.
void FuncGen::freeTemp() {
  if (tempDepth == 0) support::Fatal("arm64", "freeTemp without allocTemp in " + name);
  tempDepth--;
}

// Returns an offset from the start of the aggregate area, not from x29, because that start depends
// on the final tempMax. Space is not reused; the area grows with each call.
uint32_t FuncGen::allocAgg(uint32_t n) {
  uint32_t off = aggSize;
  aggSize += round16(n);
  return off;
}

// Puts the address of an allocAgg offset into rd. The distance from x29 is unknown until finalize,
// so the fixup keeps rd and off to rebuild the instruction.
void FuncGen::emitAggAddr(Stream& s, uint32_t rd, uint32_t off) {
  aggAddrFixups.push_back({s.pos(), rd, off});
  if (large) {
    widePlaceholder(s, rd);
    addReg(s, rd, 29, rd);
    return;
  }
  addImm(s, rd, 29, 0);
}

// Incoming stack arguments lie above the frame, at x29 + frame size + stackOff: a 144-byte frame
// and stackOff 8 give 152. In a large frame x16 is overwritten to hold that offset.
void FuncGen::emitStackParamLoad(Stream& s, uint32_t rt, int32_t stackOff) {
  stackParamFixups.push_back({s.pos(), rt, stackOff});
  if (large) {
    widePlaceholder(s, 16);
    ldrXReg(s, rt, 29, 16);
    return;
  }
  ldrXFrame(s, rt, 0);
}

// Ids are unique, and names are made distinct by a count per hint: the first "loop" is "loop", the
// next "loop1", and under a labelPath "f" that one reads "f_loop1".
int64_t FuncGen::newLabel(std::string_view hint) {
  int64_t id = nextLabel++;
  std::string base = hint.empty() ? "L" : std::string(hint);
  int n = labelHintCount[base]++;
  std::string labelName = n == 0 ? base : support::Format("{}{}", base, n);
  if (!labelPath.empty()) labelName = labelPath + "_" + labelName;
  labelNames[id] = std::move(labelName);
  return id;
}

void FuncGen::bindLabel(Stream& s, int64_t label) const {
  if (auto it = labelNames.find(label); it != labelNames.end()) s.setLabelName(label, it->second);
}

// Records the position that patchBranches looks up. A label must be placed before finalize if a
// branch refers to it.
void FuncGen::placeLabel(Stream& s, int64_t label) {
  labelPos[label] = s.pos();
  bindLabel(s, label);
  s.label(label);
}

// Emits the branch with a zero displacement, backward ones included, and leaves the distance to
// patchBranches. The patch callback rebuilds the whole instruction word, so it has to carry the
// condition or register itself.
void FuncGen::emitBranch(Stream& s, int64_t label, uint32_t initial, std::string text,
                         uint32_t reach, std::function<std::string(int32_t)> patch) {
  branchFixups.push_back({s.pos(), label, reach, std::move(patch)});
  s.add(word(initial), std::move(text));
  s.refLabel(label);
}

// The name is bound first because s.lab builds the listing text from it. The 26-bit field counts
// 4-byte words, giving a reach of about 128 MiB either way, against 1 MiB for the 19-bit forms
// below.
void FuncGen::emitB(Stream& s, int64_t label) {
  bindLabel(s, label);
  emitBranch(s, label, 0x14000000, "b " + s.lab(label), 26, [](int32_t d) { return B(d); });
}

void FuncGen::emitBcond(Stream& s, uint32_t cond, int64_t label) {
  bindLabel(s, label);
  emitBranch(s, label, 0x54000000 | cond, support::Format("b.{} {}", condName(cond), s.lab(label)), 19,
             [cond](int32_t d) { return Bcond(cond, d); });
}

// Tests all 64 bits of rt, so a narrow value must have been extended before it gets here; emitCbnz
// does the same.
void FuncGen::emitCbz(Stream& s, uint32_t rt, int64_t label) {
  bindLabel(s, label);
  emitBranch(s, label, 0xb4000000 | rt, support::Format("cbz {}, {}", xn(rt), s.lab(label)), 19,
             [rt](int32_t d) { return Cbz(rt, d); });
}

void FuncGen::emitCbnz(Stream& s, uint32_t rt, int64_t label) {
  bindLabel(s, label);
  emitBranch(s, label, 0xb5000000 | rt, support::Format("cbnz {}, {}", xn(rt), s.lab(label)), 19,
             [rt](int32_t d) { return Cbnz(rt, d); });
}

namespace {

// Distances are in bytes from the branch itself: a branch at 64 to a label at 32 gets -32. An
// unplaced label or a distance beyond the field is an error, as no longer sequence is substituted.
support::Error patchBranches(Stream& s, const FuncGen& g) {
  for (const BranchFixup& f : g.branchFixups) {
    auto it = g.labelPos.find(f.target);
    if (it == g.labelPos.end()) {
      return support::Error::New(support::Format("unresolved branch to label {}", f.target));
    }
    int64_t d = it->second - f.pos;
    if (!(f.reach == 26 ? fitsB(d) : fitsBcond(d))) {
      return support::Error::New(support::Format(
          "branch at byte {} to label {} is {} bytes away, beyond the reach of its {}-bit field",
          f.pos, f.target, d, f.reach));
    }
    s.patchBytes(f.pos, f.patch(static_cast<int32_t>(d)));
  }
  return {};
}

}  // namespace

namespace {

// Patches the movz/movk pair at `pos` to load `v` into rd.
void patchWide(Stream& s, int64_t pos, uint32_t rd, uint64_t v) {
  // Splits v into 16-bit halves, so 0x12340 becomes movz 0x2340 and movk 0x1. The value must fit
  // in 32 bits.
  uint32_t lo = static_cast<uint32_t>(v & 0xffff), hi = static_cast<uint32_t>(v >> 16);
  s.patchRec(pos, MovZ(rd, lo, 0), support::Format("movz {}, #{:#x}", xn(rd), lo));
  s.patchRec(pos + 4, MovK(rd, hi, 1), support::Format("movk {}, #{:#x}, lsl #16", xn(rd), hi));
}

}  // namespace

// Runs once the body is complete, on the stream whose positions the fixups recorded, since tempMax
// and aggSize must be final. Returns the frame size, which is 0 for a leaf; a leaf needs just its
// branches patched.
support::Result<uint32_t> FuncGen::finalize(Stream& s) {
  if (leaf) {
    if (support::Error err = patchBranches(s, *this)) return err;
    return uint32_t{0};
  }
  // With tempBase 56, tempMax 32 and aggSize 48, the aggregate area starts at 88 and the frame is
  // 136 rounded up to 144, keeping sp 16-byte aligned.
  uint32_t a = static_cast<uint32_t>(tempBase + tempMax);
  uint64_t f = (uint64_t{a} + aggSize + 15) & ~uint64_t{15};
  // overLimit marks a failure caused by the short encodings, so that it can be told apart from a
  // frame too big even for the large form.
  auto limit = [&](std::string text) -> support::Error {
    if (!large) overLimit = true;
    return support::Error::New(std::move(text));
  };
  if (large && f > kMaxLargeFrameSize) {
    return support::Error::New(support::Format("a frame of {} bytes is larger than 256 MiB", f));
  }
  if (!large && f > kMaxFrameSize) {
    return limit(support::Format("frame size {} exceeds the single-instruction reservation limit {}", f,
                                 kMaxFrameSize));
  }
  uint32_t frame = static_cast<uint32_t>(f);
  for (const AggAddrFixup& fx : aggAddrFixups) {
    uint64_t d = uint64_t{a} + fx.off;
    if (large) {
      patchWide(s, fx.pos, fx.rd, d);
      continue;
    }
    if (d > 4095) return limit(support::Format("aggregate address offset {} exceeds the add-immediate range", d));
    s.patchRec(fx.pos, AddImm(fx.rd, 29, static_cast<uint32_t>(d)),
               support::Format("add {}, x29, #{}", xn(fx.rd), d));
  }
  for (const StackParamFixup& fx : stackParamFixups) {
    int64_t d = int64_t{frame} + fx.off;
    if (large) {
      patchWide(s, fx.pos, 16, static_cast<uint64_t>(d));
      continue;
    }
    // The load's 12-bit offset is scaled by 8, so 4095 * 8 = 32760 is the furthest it reaches.
    if (d > 32760) return limit(support::Format("stack parameter offset {} exceeds the scaled load range", d));
    s.patchRec(fx.pos, LdrX(fx.rt, 29, static_cast<uint32_t>(d)),
               support::Format("ldr {}, [x29, #{}]", xn(fx.rt), d));
  }
  for (const FrameFixup& fx : frameFixups) {
    switch (fx.what) {
      case FrameFixup::kReserve:
        if (large) {
          patchWide(s, fx.pos, 16, frame);
        } else {
          s.patchRec(fx.pos, SubImm(31, 31, frame), support::Format("sub sp, sp, #{}", frame));
        }
        s.noteAt(fx.pos, support::Format("frame: {} bytes", frame));
        break;
      case FrameFixup::kRelease:
        if (large) {
          patchWide(s, fx.pos, 16, frame);
        } else {
          s.patchRec(fx.pos, AddImm(31, 31, frame), support::Format("add sp, sp, #{}", frame));
        }
        s.noteAt(fx.pos, support::Format("release frame ({} bytes)", frame));
        break;
      case FrameFixup::kProbe:
        if (large) {
          patchWide(s, fx.pos, 17, frame);
        } else {
          s.patchRec(fx.pos, SubImm(17, 31, frame), support::Format("sub x17, sp, #{}", frame));
        }
        break;
    }
  }
  if (support::Error err = patchBranches(s, *this)) return err;
  return frame;
}

}  // namespace ryn::generator::arm64
