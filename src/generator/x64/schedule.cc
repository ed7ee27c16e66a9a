// The machine model shared by the machine passes (register masks, flags,
// memory regions, barriers) and the list scheduler "schedule".
#include <cstdlib>

#include "generator/x64/machpass.h"

namespace ryn::generator::x64 {

namespace {

using K = MachOpKind;
using transform::lir::OpKind;

// A call may change every vector register: none is callee-saved.
constexpr uint16_t kAllXmm = 0xFFFF;

// The memory one instruction touches: a range [Lo, Hi) of offsets below RBP
// for a frame access, or anything at all for memory through a register.
struct MemRegion {
  bool Touches = false, OnStack = false, Writes = false;
  int64_t Lo = 0, Hi = 0;
};

MemRegion memRegion(const MachInst& m) {
  MemRegion r;
  // An operand of `width` bytes at [rbp - StackOff] runs upward in memory, so its offsets run down
  // from StackOff: 8 bytes at offset 16 give [9, 17), clear of 8 bytes at offset 8, which give [1,
  // 9).
  auto frame = [&](int64_t width) {
    r.OnStack = true;
    r.Lo = int64_t{m.StackOff} - width + 1;
    r.Hi = int64_t{m.StackOff} + 1;
  };
  int64_t width = m.Width == 0 ? 8 : m.Width;
  switch (m.Kind) {
    case K::Load:
    case K::Store:
      r.Touches = true;
      r.Writes = m.Kind == K::Store;
      if (m.StackOff != 0) frame(width);
      break;
    case K::Prefetch:
      r.Touches = true;
      if (m.StackOff != 0) frame(1);
      break;
    case K::Bin:
      // An operand read from the frame.
      if (m.StackOff != 0 && !m.HasImm) {
        r.Touches = true;
        frame(width);
      }
      break;
    case K::RepMovsq:
    case K::RepStosq:
      // OnStack stays false, so a block copy or fill conflicts with any other memory access, frame
      // slots included.
      r.Touches = r.Writes = true;
      break;
    case K::VecLoad:
      r.Touches = true;
      break;
    default:
      break;
  }
  return r;
}

// Two reads may swap, and so may two frame accesses whose ranges are apart. Once an address in a
// register is involved, a write on either side is a conflict, since the pointer may lead into the
// frame.
bool memConflict(const MemRegion& x, const MemRegion& y) {
  if (!x.Touches || !y.Touches) return false;
  if (!x.Writes && !y.Writes) return false;
  if (x.OnStack && y.OnStack) return y.Hi > x.Lo && y.Lo < x.Hi;
  return true;
}

// 0 load, 1 compute, 2 store, 3 control.
int schedClass(const MachInst& m) {
  switch (m.Kind) {
    case K::Load:
    case K::GPFromXmm:
    case K::VecLoad:
      return 0;
    case K::Mov: case K::Lea: case K::LeaSym: case K::Bin: case K::Cmp: case K::Unary:
    case K::Cmov: case K::SetCC: case K::Ext: case K::Cdq: case K::FloatBin: case K::FloatUcomi:
    case K::CvttToInt: case K::IntToFloat: case K::FloatWiden: case K::FloatNarrow: case K::VecZero:
    case K::VecBin: case K::VecShuffle: case K::VecInterleaveLo: case K::VecAllOnes:
    case K::VecShiftImm: case K::VecShiftBytes:
      return 1;
    case K::Store:
    case K::XmmFromGP:
      return 2;
    default:
      return 3;
  }
}

bool stackAccess(const MachInst& m) {
  // A Bin's frame operand is left out: it constrains the order through memRegion but neither earns
  // nor sets the distance bonus.
  return (m.Kind == K::Load || m.Kind == K::Store || m.Kind == K::Prefetch) && m.StackOff != 0;
}

// The heaviest term keeps instructions of one class together, the next draws nearby frame slots
// together, and subtracting the index leans towards the original order. After a load at offset 16,
// a load at offset 24 with index 5 scores 1000 + 444 + 30 - 5 + 10000 = 11469, while a compute
// with index 2 scores 10018.
int64_t pickScore(int lastClass, int64_t lastOff, bool haveOff, int64_t index, const MachInst& m) {
  int c = schedClass(m);
  int64_t score = c == lastClass && c != 3 ? 1000 : 0;
  if (c == 0 && lastClass != 0) score += 50;
  if (haveOff && stackAccess(m)) {
    int64_t d = std::llabs(int64_t{m.StackOff} - lastOff);
    if (d <= 64) score += 500 - 7 * d;
  }
  static constexpr int64_t kClassBonus[] = {30, 20, 10, 0};
  score += kClassBonus[c];
  return score - index + 10000;
}

// What the dependence test reads of one instruction, worked out once per
// instruction instead of once per pair.
struct Facts {
  DefUse du;
  MemRegion mem;
  bool writesFlags = false, readsFlags = false;
};

// MachDepends over the facts of the two instructions.
bool factsDepend(const Facts& e, const Facts& l) {
  if ((l.du.GPUses & e.du.GPDefs) || (l.du.GPDefs & e.du.GPDefs) || (l.du.GPDefs & e.du.GPUses)) return true;
  if ((l.du.XmmUses & e.du.XmmDefs) || (l.du.XmmDefs & e.du.XmmDefs) || (l.du.XmmDefs & e.du.XmmUses)) return true;
  // Two flag writers keep their order even with no reader between them: a Jcc is a barrier outside
  // the run, so the last writer before it must stay last.
  if (e.writesFlags && (l.readsFlags || l.writesFlags)) return true;
  if (e.readsFlags && l.writesFlags) return true;
  return memConflict(e.mem, l.mem);
}

// The scheduler's working arrays, kept from one run to the next so a
// function's runs share their allocations.
struct Scheduler {
  std::vector<Facts> facts;
  std::vector<uint32_t> edgeFrom, edgeTo;  // dependences in the order they are found
  // The successors of instruction k are succs[succStart[k]] up to, but not including,
  // succs[succStart[k + 1]], hence n + 1 starts.
  std::vector<uint32_t> succStart, succs;  // each instruction's successors, in that order
  // unmet counts the earlier instructions an instruction still waits for; ready holds the unplaced
  // ones that wait for none, in no particular order.
  std::vector<uint32_t> unmet, ready;
  std::vector<bool> placed;

  // Appends the run's instructions to `out` in their new order.
  void Run(const MachInst* run, size_t n, std::vector<MachInst>& out);
};

// Greedy list scheduling: tests every pair for a dependence, then repeatedly emits the best
// scoring instruction whose predecessors are all out. `run` must not point into `out`, which may
// reallocate while `run` is still being read.
void Scheduler::Run(const MachInst* run, size_t n, std::vector<MachInst>& out) {
  facts.resize(n);
  for (size_t j = 0; j < n; j++) {
    facts[j] = {MachDefUse(run[j]), memRegion(run[j]), WritesFlags(run[j]), ReadsFlags(run[j])};
  }
  edgeFrom.clear();
  edgeTo.clear();
  unmet.assign(n, 0);
  succStart.assign(n + 1, 0);
  for (size_t j = 0; j < n; j++) {
    for (size_t k = 0; k < j; k++) {
      if (factsDepend(facts[k], facts[j])) {
        edgeFrom.push_back(static_cast<uint32_t>(k));
        edgeTo.push_back(static_cast<uint32_t>(j));
        unmet[j]++;
        // Counted one place up, so that the running sum below turns counts into starts. With
        // dependences 0 to 1, 0 to 2 and 1 to 2, the counts 0, 2, 1, 0 become 0, 2, 3, 3, and
        // succs becomes 1, 2, 2.
        succStart[k + 1]++;
      }
    }
  }
  for (size_t k = 0; k < n; k++) succStart[k + 1] += succStart[k];
  succs.resize(edgeFrom.size());
  {
    // Counting sort by the earlier instruction keeps each one's successors
    // in the order they were found.
    std::vector<uint32_t>& fill = ready;
    // `ready` is not needed until the graph is built, so it lends its storage to the write
    // cursors; advancing succStart itself would lose the starts.
    fill.assign(succStart.begin(), succStart.end() - 1);
    for (size_t e = 0; e < edgeFrom.size(); e++) succs[fill[edgeFrom[e]]++] = edgeTo[e];
  }
  ready.clear();
  for (size_t j = 0; j < n; j++) {
    if (unmet[j] == 0) ready.push_back(static_cast<uint32_t>(j));
  }
  placed.assign(n, false);
  size_t done = 0;
  int lastClass = 3;
  int64_t lastOff = 0;
  bool haveOff = false;
  while (done < n) {
    if (ready.empty()) {  // unreachable: every dependence points backwards
      for (size_t j = 0; j < n; j++) {
        if (!placed[j]) out.push_back(run[j]);
      }
      break;
    }
    size_t best = 0;
    int64_t bestScore = 0;
    for (size_t r = 0; r < ready.size(); r++) {
      int64_t s = pickScore(lastClass, lastOff, haveOff, ready[r], run[ready[r]]);
      if (r == 0 || s > bestScore) best = r, bestScore = s;
    }
    uint32_t win = ready[best];
    ready[best] = ready.back();
    ready.pop_back();
    const MachInst& m = run[win];
    out.push_back(m);
    done++;
    placed[win] = true;
    lastClass = schedClass(m);
    if (stackAccess(m)) lastOff = m.StackOff, haveOff = true;
    for (uint32_t e = succStart[win]; e < succStart[win + 1]; e++) {
      uint32_t s = succs[e];
      if (--unmet[s] == 0 && !placed[s]) ready.push_back(s);
    }
  }
}

// A run longer than this is scheduled in pieces: the dependence test is
// quadratic in the run's length, and a long straight-line function must not
// make compilation quadratic.
constexpr size_t kMaxRun = 256;

}  // namespace

// Covers implicit registers as well as named ones. The scheduler uses the masks only inside a run,
// where calls and returns never appear; effectOf in temps.cc widens those and setcc before using
// the masks for liveness.
DefUse MachDefUse(const MachInst& m) {
  DefUse du;
  GPReg d = m.DstReg & 15, s = m.SrcReg & 15;
  // A frame operand [rbp - off] reads RBP: it orders frame accesses after
  // the prologue's `mov rbp, rsp`.
  uint16_t frame = m.StackOff != 0 ? RegBit(RBP) : 0;
  switch (m.Kind) {
    case K::Mov:
      du.GPDefs = RegBit(d);
      if (!m.HasImm) du.GPUses = RegBit(s);
      break;
    case K::Load:
      du.GPDefs = RegBit(d);
      du.GPUses = m.StackOff == 0 ? RegBit(s) : frame;
      if (m.Scale != 0) du.GPUses |= RegBit(m.IndexReg);
      break;
    case K::Store:
      // DstReg is the base address here, not a result, so a store defines no register. SrcReg is
      // counted even when the value is an immediate, which can only add a dependence.
      du.GPUses = RegBit(s) | (m.StackOff == 0 ? RegBit(d) : frame);
      if (m.Scale != 0) du.GPUses |= RegBit(m.IndexReg);
      break;
    case K::Lea:
      du.GPDefs = RegBit(d);
      if (m.Scale != 0) {
        du.GPUses = RegBit(s) | RegBit(m.IndexReg);
      } else {
        du.GPUses = m.StackOff == 0 ? RegBit(s) : frame;
      }
      break;
    case K::LeaSym:
    // setcc writes one byte and keeps the rest, yet a definition is enough for ordering: write
    // after write holds it behind whatever set the register before.
    case K::SetCC:
      du.GPDefs = RegBit(d);
      break;
    case K::Bin: {
      bool divides = m.BinOp == OpKind::Div || m.BinOp == OpKind::Rem;
      du.GPDefs = RegBit(d);
      du.GPUses = RegBit(d);
      if (!m.HasImm) du.GPUses |= m.StackOff == 0 ? RegBit(s) : frame;
      if (divides) {
        // x86 division takes its dividend in RDX:RAX and leaves the quotient and remainder in RAX
        // and RDX, whatever registers the instruction names.
        du.GPDefs |= RegBit(RAX) | RegBit(RDX);
        du.GPUses |= RegBit(RAX) | RegBit(RDX);
      }
      if ((m.BinOp == OpKind::Shl || m.BinOp == OpKind::Shr) && !m.HasImm) du.GPUses |= RegBit(RCX);
      break;
    }
    case K::Call:
      du.GPDefs = kCallClobbered;
      du.XmmDefs = kAllXmm;
      break;
    case K::CallInd:
      du.GPDefs = kCallClobbered;
      du.GPUses = RegBit(s);
      du.XmmDefs = kAllXmm;
      break;
    case K::Ret:
      du.GPUses = RegBit(RAX);
      break;
    case K::Cmp:
      du.GPUses = RegBit(d);
      if (!m.HasImm && s != d) du.GPUses |= RegBit(s);
      break;
    case K::Push:
      du.GPDefs = RegBit(RSP);
      du.GPUses = RegBit(s) | RegBit(RSP);
      break;
    case K::Pop:
      du.GPDefs = RegBit(d) | RegBit(RSP);
      du.GPUses = RegBit(RSP);
      break;
    case K::Leave:
      du.GPDefs = RegBit(RSP) | RegBit(RBP);
      du.GPUses = RegBit(RBP);
      break;
    case K::Unary:
      du.GPDefs = du.GPUses = RegBit(d);
      break;
    case K::Cmov:
      du.GPDefs = RegBit(d);
      // The old value survives when the condition fails, so the destination is read too.
      du.GPUses = RegBit(d) | RegBit(s);
      break;
    case K::Prefetch:
      du.GPUses = m.StackOff == 0 ? RegBit(s) : frame;
      break;
    case K::Ext:
      du.GPDefs = RegBit(d);
      du.GPUses = RegBit(s);
      break;
    case K::Cdq:
      du.GPDefs = RegBit(RDX);
      du.GPUses = RegBit(RAX);
      break;
    case K::XmmFromGP:
    case K::IntToFloat:
      du.GPUses = RegBit(s);
      du.XmmDefs = RegBit(d);
      break;
    case K::GPFromXmm:
    case K::CvttToInt:
      du.GPDefs = RegBit(d);
      du.XmmUses = RegBit(s);
      break;
    case K::FloatBin:
    case K::VecBin:
    case K::VecInterleaveLo:
      du.XmmDefs = RegBit(d);
      du.XmmUses = RegBit(d) | RegBit(s);
      break;
    case K::FloatUcomi:
      du.XmmUses = RegBit(d) | RegBit(s);
      break;
    case K::FloatWiden:
    case K::FloatNarrow:
    case K::VecShuffle:
      du.XmmDefs = RegBit(d);
      du.XmmUses = RegBit(s);
      break;
    case K::RepMovsq:
      du.GPDefs = du.GPUses = RegBit(RCX) | RegBit(RSI) | RegBit(RDI);
      break;
    case K::RepStosq:
      du.GPDefs = RegBit(RCX) | RegBit(RDI);
      du.GPUses = RegBit(RAX) | RegBit(RCX) | RegBit(RDI);
      break;
    case K::VecLoad:
      du.GPUses = RegBit(s);
      du.XmmDefs = RegBit(d);
      break;
    case K::VecZero:
    case K::VecAllOnes:
      du.XmmDefs = RegBit(d);
      break;
    case K::VecShiftImm:
    case K::VecShiftBytes:
      du.XmmDefs = du.XmmUses = RegBit(d);
      break;
    default:
      break;
  }
  return du;
}

bool IsBarrier(const MachInst& m) {
  // The masks of an unknown kind cannot be relied on, so nothing may move across it.
  if (!KnownMachKind(m)) return true;
  switch (m.Kind) {
    case K::Call: case K::CallInd: case K::Ret: case K::Jmp: case K::Jcc: case K::Label:
    case K::Push: case K::Pop: case K::Leave: case K::Ud2: case K::RepMovsq: case K::RepStosq:
      return true;
    case K::Bin:
      // Frame accesses name RBP, so no register mask would keep them on their own side of a stack
      // pointer adjustment.
      return m.DstReg == RSP && m.HasImm;
    default:
      return false;
  }
}

bool WritesFlags(const MachInst& m) {
  // Each Bin and Unary counts, whatever its operation; for one that leaves the flags alone this
  // only costs some freedom to reorder.
  return m.Kind == K::Bin || m.Kind == K::Cmp || m.Kind == K::Unary || m.Kind == K::FloatUcomi;
}

bool ReadsFlags(const MachInst& m) {
  return m.Kind == K::Jcc || m.Kind == K::Cmov || m.Kind == K::SetCC;
}

// True means `later` may not move above `earlier`. The facts are worked out afresh on each call;
// factsDepend applies the same rules to stored facts, so a change to one belongs in both.
bool MachDepends(const MachInst& earlier, const MachInst& later) {
  DefUse e = MachDefUse(earlier), l = MachDefUse(later);
  if ((l.GPUses & e.GPDefs) || (l.GPDefs & e.GPDefs) || (l.GPDefs & e.GPUses)) return true;
  if ((l.XmmUses & e.XmmDefs) || (l.XmmDefs & e.XmmDefs) || (l.XmmDefs & e.XmmUses)) return true;
  if (WritesFlags(earlier) && (ReadsFlags(later) || WritesFlags(later))) return true;
  if (ReadsFlags(earlier) && WritesFlags(later)) return true;
  return memConflict(memRegion(earlier), memRegion(later));
}

// Copies barriers across in place and hands `run` the stretches between them in list order, so
// code on either side of a barrier or a cut never mixes. `run` must append whatever is to be kept.
// maxRun must be at least 1, or the index would stop advancing. A stretch of 600 with a maxRun of
// 256 arrives as 256, 256 and 88.
std::vector<MachInst> RebuildRuns(const std::vector<MachInst>& list, size_t maxRun, const RunPass& run,
                                  size_t added) {
  std::vector<MachInst> out;
  out.reserve(list.size() + added);
  size_t i = 0;
  while (i < list.size()) {
    if (IsBarrier(list[i])) {
      out.push_back(list[i++]);
      continue;
    }
    size_t j = i;
    while (j < list.size() && j - i < maxRun && !IsBarrier(list[j])) j++;
    run(&list[i], j - i, out);
    i = j;
  }
  return out;
}

std::vector<MachInst> ScheduleMach(const std::vector<MachInst>& list) {
  if (list.size() < 2) return list;
  Scheduler scheduler;
  return RebuildRuns(list, kMaxRun, [&scheduler](const MachInst* run, size_t n, std::vector<MachInst>& out) {
    // RebuildRuns passes at least one instruction, so run[0] exists.
    if (n < 2) {
      out.push_back(run[0]);
      return;
    }
    scheduler.Run(run, n, out);
  });
}

}  // namespace ryn::generator::x64
