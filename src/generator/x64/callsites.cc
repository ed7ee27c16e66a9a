#include "generator/x64/callsites.h"

#include <algorithm>

#include "generator/native/runtime.h"
#include "transform/lir/intrinsics.h"
#include "transform/lir/module.h"

// Instructions are written as designated initializers naming only the
// fields they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ryn::generator::x64 {

namespace {

namespace lir = transform::lir;
using K = MachOpKind;
using O = lir::OpKind;

// Appends the instructions of the walks below.
struct SiteAsm {
  std::vector<MachInst>& out;
  void emit(MachInst m) { out.push_back(std::move(m)); }
  void mov(GPReg d, GPReg s) { emit({.Kind = K::Mov, .DstReg = d, .SrcReg = s, .Width = 8}); }
  void movImm(GPReg d, int64_t v) { emit({.Kind = K::Mov, .DstReg = d, .HasImm = true, .Imm = v, .Width = 4}); }
  void lea(GPReg d, std::string sym) { emit({.Kind = K::LeaSym, .DstReg = d, .Sym = std::move(sym)}); }
  void load(GPReg d, GPReg base, int32_t disp, uint8_t w) {
    emit({.Kind = K::Load, .DstReg = d, .SrcReg = base, .Width = w, .Disp = disp});
  }
  void store(GPReg base, int32_t disp, GPReg s, uint8_t w) {
    emit({.Kind = K::Store, .DstReg = base, .SrcReg = s, .Width = w, .Disp = disp});
  }
  void bin(O o, GPReg d, GPReg s) { emit({.Kind = K::Bin, .DstReg = d, .SrcReg = s, .Width = 8, .BinOp = o}); }
  void binImm(O o, GPReg d, int64_t v, uint8_t w = 8) {
    emit({.Kind = K::Bin, .DstReg = d, .HasImm = true, .Imm = v, .Width = w, .BinOp = o});
  }
  void cmp(GPReg a, GPReg b) { emit({.Kind = K::Cmp, .DstReg = a, .SrcReg = b, .Width = 8}); }
  void cmpImm(GPReg r, int64_t v) { emit({.Kind = K::Cmp, .DstReg = r, .HasImm = true, .Imm = v, .Width = 8}); }
  void jcc(uint8_t cc, int64_t l) { emit({.Kind = K::Jcc, .Label = l, .CC = cc}); }
  void jmp(int64_t l) { emit({.Kind = K::Jmp, .Label = l}); }
  void label(int64_t l) { emit({.Kind = K::Label, .Label = l}); }

  // Jumps to `stop` unless `ra` is a return address followed by a site
  // marker; else `entry` = the marker's entry index. `entry` may not be `ra`.
  void siteOf(GPReg ra, GPReg entry, int64_t stop) {
    load(entry, ra, 0, 4);
    binImm(O::Shl, entry, 8, 4);
    emit({.Kind = K::Cmp, .DstReg = entry, .HasImm = true, .Imm = static_cast<int32_t>(kSiteMarkerBytes << 8), .Width = 4});
    jcc(CCNotEqual, stop);
    load(entry, ra, kSiteMarkerIndexAt, 4);
  }
};

}  // namespace

uint32_t CallSiteTable::Add(const std::string& pathSym, uint64_t pathLength, uint32_t line, uint32_t column,
                            int32_t memo) {
  return add({pathSym, pathLength, line, column, 1, memo});
}

uint32_t CallSiteTable::RaisedForCaller() { return add({.Recorded = 2}); }

uint32_t CallSiteTable::Unrecorded(int32_t memo) { return memo == 0 ? 0 : add({.Memo = memo}); }

uint32_t CallSiteTable::add(Entry e) {
  std::string key = e.PathSym + '\0' + std::to_string(e.Line) + ':' + std::to_string(e.Column) + ':' +
                    std::to_string(e.Recorded) + ':' + std::to_string(e.Memo);
  auto [it, added] = byKey_.try_emplace(key, static_cast<uint32_t>(entries_.size()));
  if (added) entries_.push_back(std::move(e));
  return it->second;
}

std::vector<uint8_t> CallSiteTable::Bytes() const {
  std::vector<uint8_t> bytes(entries_.size() << kCallSiteEntryShift, 0);
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int k = 0; k < n; k++) bytes[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
  };
  for (size_t i = 0; i < entries_.size(); i++) {
    size_t at = i << kCallSiteEntryShift;
    put(at + native::FrameRecord::kPathLength, entries_[i].PathLength, 8);
    put(at + native::FrameRecord::kLine, entries_[i].Line, 4);
    put(at + native::FrameRecord::kColumn, entries_[i].Column, 4);
    put(at + kSiteRecorded, entries_[i].Recorded, 4);
    put(at + kSiteMemo, static_cast<uint32_t>(entries_[i].Memo), 4);
  }
  return bytes;
}

std::vector<native::Reloc> CallSiteTable::Relocs() const {
  std::vector<native::Reloc> relocs;
  for (size_t i = 0; i < entries_.size(); i++) {
    if (entries_[i].PathSym.empty()) continue;
    relocs.push_back({(i << kCallSiteEntryShift) + native::FrameRecord::kPath, entries_[i].PathSym, kRelocAbs64, 0});
  }
  return relocs;
}

bool TracesFromReturnAddresses(const lir::Module& program) {
  if (!program.UsesPanics || !program.UsesFrames || !program.CExports.empty()) return false;
  bool reads = false;
  for (const lir::Function& f : program.Functions) {
    if (f.Body == nullptr || f.Body->Body == nullptr || reads) continue;
    lir::Walk(f.Body->Body, [&](lir::Node* n) {
      if (n->Kind != lir::NodeKind::Intrinsic) return;
      std::optional<lir::IntrinsicKind> kind = lir::IntrinsicNamed(n->As<lir::Intrinsic>()->Name);
      if (kind == lir::IntrinsicKind::FrameBase || kind == lir::IntrinsicKind::FrameCount) reads = true;
    });
  }
  return !reads;
}

bool PanicsLeaveForMain(const lir::Module& program) {
  bool main = false;
  for (const lir::Function& f : program.Functions) {
    if (f.Body == nullptr) continue;
    if (f.Body->DeferSites > 0 || f.Body->HasLoopDefer) return false;
    main = main || f.Name == "main";
  }
  return main;
}

void AppendLeaveForMain(std::vector<MachInst>& out, int64_t& labels) {
  SiteAsm a{out};
  int64_t up = ++labels, found = ++labels, stay = ++labels;
  // RCX: main's frame, RAX: a frame of the chain from the raiser's up.
  a.lea(RCX, kMainFrame);
  a.load(RCX, RCX, 0, 8);
  a.load(RAX, RBP, 0, 8);
  a.cmp(RAX, RCX);
  a.jcc(CCEqual, stay);
  a.label(up);
  a.load(RDX, RAX, 0, 8);
  a.cmp(RDX, RCX);
  a.jcc(CCEqual, found);
  a.mov(RAX, RDX);
  a.jmp(up);
  // The frame main called: its saved RBP and return address lie right
  // above its frame pointer, where its call left the stack.
  a.label(found);
  a.mov(RSP, RAX);
  a.emit({.Kind = K::Pop, .DstReg = RBP});
  a.movImm(RAX, 0);
  a.movImm(RDX, 0);
  a.emit({.Kind = K::Ret});
  a.label(stay);
}

std::vector<MachInst> FrameDepthFn() {
  std::vector<MachInst> out;
  SiteAsm a{out};
  const GPReg saved[] = {R8, R9, R10, R11, RSI, RDI};
  for (GPReg r : saved) a.emit({.Kind = K::Push, .SrcReg = r});
  const int32_t ownReturn = 8 * static_cast<int32_t>(std::size(saved));
  int64_t count = 1, own = 2, counted = 3, memo = 4, next = 5, done = 6;
  // R9: a frame, R8: the return address of its pending call, RSI: that
  // call's entry, R10: main's frame, R11: the table, RAX: the records of
  // the frames passed.
  auto entry = [&](int64_t stop) {
    a.siteOf(R8, RSI, stop);
    a.binImm(O::Shl, RSI, kCallSiteEntryShift);
    a.bin(O::Add, RSI, R11);
  };
  // Up one frame: R8 = the parent's return address, RSI its entry.
  auto up = [&](int64_t stop) {
    a.load(R8, R9, 8, 8);
    entry(stop);
  };
  a.load(R8, RSP, ownReturn, 8);
  a.mov(R9, RBP);
  a.lea(R10, kMainFrame);
  a.load(R10, R10, 0, 8);
  a.lea(R11, kCallSites);
  a.lea(RDX, kFrameGuard);
  a.load(RDX, RDX, 0, 8);
  a.movImm(RAX, 0);
  a.label(count);
  entry(counted);
  // A frame that knows the records above it ends the count. Only a frame
  // below the guard has its memo word marked.
  a.cmp(R9, RDX);
  a.jcc(CCAboveEqual, own);
  a.load(RDI, RSI, kSiteMemo, 4);
  a.cmpImm(RDI, 0);
  a.jcc(CCEqual, own);
  a.mov(RCX, R9);
  a.bin(O::Sub, RCX, RDI);
  a.load(RCX, RCX, 0, 8);
  a.cmp(RCX, R9);
  a.jcc(CCEqual, own);
  a.bin(O::Add, RAX, RCX);
  a.binImm(O::Sub, RAX, 1);
  a.jmp(counted);
  a.label(own);
  a.cmp(R9, R10);
  a.jcc(CCEqual, counted);
  up(counted);
  a.load(RSI, RSI, kSiteRecorded, 4);
  a.bin(O::Add, RAX, RSI);
  a.load(R9, R9, 0, 8);
  a.jmp(count);
  // The frames passed learn their counts, from the caller's up to the one
  // the count stopped at (R9).
  a.label(counted);
  a.mov(RDX, R9);
  a.load(R8, RSP, ownReturn, 8);
  a.mov(R9, RBP);
  a.mov(RCX, RAX);
  a.label(memo);
  a.cmp(R9, RDX);
  a.jcc(CCEqual, done);
  entry(done);
  a.load(RDI, RSI, kSiteMemo, 4);
  a.cmpImm(RDI, 0);
  a.jcc(CCEqual, next);
  a.mov(R10, R9);
  a.bin(O::Sub, R10, RDI);
  a.mov(RDI, RCX);
  a.binImm(O::Add, RDI, 1);
  a.store(R10, 0, RDI, 8);
  a.label(next);
  up(done);
  a.load(RSI, RSI, kSiteRecorded, 4);
  a.bin(O::Sub, RCX, RSI);
  a.load(R9, R9, 0, 8);
  a.jmp(memo);
  a.label(done);
  for (size_t i = std::size(saved); i-- > 0;) a.emit({.Kind = K::Pop, .DstReg = saved[i]});
  a.emit({.Kind = K::Ret});
  return out;
}

void AppendTraceWalk(std::vector<MachInst>& out, int64_t& labels) {
  using native::PanicRecord;
  SiteAsm a{out};
  // R8: a return address, R9: the frame it returns into, R10: main's
  // frame, R11: the table, RCX: records.
  // RDI: the next frame's record is left out (its call never kept one).
  auto start = [&] {
    a.load(R8, RBP, 8, 8);
    a.load(R9, RBP, 0, 8);
    a.movImm(RDI, 0);
  };
  // RDX: this frame's flag; 2 leaves the next frame's record out.
  auto dropNext = [&] {
    a.mov(RDI, RDX);
    a.binImm(O::Shr, RDI, 1);
  };
  // RAX = the entry behind R8 and RDX its flag; on to `notKept` unless the
  // frame's call keeps its record in the trace.
  auto keptRecord = [&](int64_t stop, int64_t notKept) {
    a.siteOf(R8, RAX, stop);
    a.binImm(O::Shl, RAX, kCallSiteEntryShift);
    a.bin(O::Add, RAX, R11);
    a.load(RDX, RAX, kSiteRecorded, 4);
    a.cmpImm(RDI, 0);
    a.jcc(CCNotEqual, notKept);
    a.cmpImm(RDX, 1);
    a.jcc(CCNotEqual, notKept);
  };
  // After a frame's site: stop at main's frame, else go up one frame.
  auto up = [&](int64_t head, int64_t stop) {
    a.cmp(R9, R10);
    a.jcc(CCEqual, stop);
    a.load(R8, R9, 8, 8);
    a.load(R9, R9, 0, 8);
    a.jmp(head);
  };
  a.lea(R10, kMainFrame);
  a.load(R10, R10, 0, 8);
  a.lea(R11, kCallSites);
  // First the number of records saved.
  int64_t count = ++labels, counted = ++labels, none = ++labels;
  a.movImm(RCX, 0);
  start();
  a.label(count);
  a.cmpImm(RCX, static_cast<int64_t>(PanicRecord::kMaxFrames));
  a.jcc(CCAboveEqual, counted);
  keptRecord(counted, none);
  a.binImm(O::Add, RCX, 1);
  a.label(none);
  dropNext();
  up(count, counted);
  a.label(counted);
  a.lea(RSI, std::string(native::kPanicRecord));
  a.store(RSI, PanicRecord::kFrameCount, RCX, 4);
  // Then the records, innermost at the end: RSI walks down from past the
  // last one.
  a.mov(RDX, RCX);
  a.binImm(O::Shl, RDX, 4);
  a.mov(RAX, RCX);
  a.binImm(O::Shl, RAX, 3);
  a.bin(O::Add, RDX, RAX);
  a.bin(O::Add, RSI, RDX);
  a.binImm(O::Add, RSI, PanicRecord::kFrames);
  int64_t fill = ++labels, filled = ++labels, skip = ++labels;
  start();
  a.label(fill);
  a.cmpImm(RCX, 0);
  a.jcc(CCEqual, filled);
  keptRecord(filled, skip);
  a.binImm(O::Sub, RSI, native::FrameRecord::kSize);
  for (int32_t k : {0, 8, 16}) {
    a.load(RDX, RAX, k, 8);
    a.store(RSI, k, RDX, 8);
  }
  a.load(RDX, RAX, kSiteRecorded, 4);
  a.binImm(O::Sub, RCX, 1);
  a.label(skip);
  dropNext();
  up(fill, filled);
  a.label(filled);
}

}  // namespace ryn::generator::x64
