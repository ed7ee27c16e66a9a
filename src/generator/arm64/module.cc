// The back end's spine: the functions reachable from main, each lowered in
// sorted order of its name, the C entry stub that calls the program's main and
// turns its result into the exit status, and the assembly of the object's
// sections.
#include "generator/arm64/module.h"

#include <algorithm>
#include <deque>
#include <span>
#include <tuple>

#include "absl/container/flat_hash_set.h"
#include "generator/arm64/encode.h"
#include "generator/native/image.h"
#include "generator/native/plan.h"
#include "generator/native/stack.h"
#include "generator/native/wasi.h"
#include "generator/arm64/listing.h"
#include "generator/arm64/object.h"
#include "generator/arm64/walker.h"
#include "generator/layout/lp64/lp64.h"
#include "generator/native/runtime.h"
#include "support/heap.h"
#include "support/format.h"

namespace ryn::generator::arm64 {

namespace lir = transform::lir;
namespace lp64 = layout::lp64;

namespace {

// A plain function called as a function value: the caller passes an
// environment in x0, which the function does not take, so each argument
// moves to where the function expects it, one integer register lower, and
// results pass through untouched.
LoweredFn adapterFn(const lir::Module& program, const lir::Function& adapter, const lir::Function* target) {
  LoweredFn out;
  const intern::Pool& pool = *program.Pool;
  const lir::Fn& fn = *target->Body;
  std::vector<Index> types;
  for (lir::SlotID p : fn.Params) {
    types.push_back(p >= 0 && static_cast<size_t>(p) < fn.Slots.size() ? fn.Slots[static_cast<size_t>(p)].Type : 0);
  }
  auto [want, area] = classifyArgs(pool, types, 0);
  auto [given, unused] = classifyArgs(pool, types, 1);
  out.name = adapter.Name;
  Stream& s = out.s;
  stpPreIndex16(s);
  movX29Sp(s);
  if (area > 0) subImm(s, 31, 31, static_cast<uint32_t>(area));
  for (size_t j = 0; j < types.size(); j++) {
    if (isNoValue(pool, types[j]) || (want[j].isFloat && !want[j].onStack)) continue;
    const ArgSlot& a = want[j];
    const ArgSlot& b = given[j];
    if (!b.onStack && !a.onStack) {
      movReg(s, a.reg, b.reg);
    } else if (!b.onStack) {
      strX(s, b.reg, 31, static_cast<uint32_t>(a.stackOff));
    } else if (!a.onStack) {
      ldrX(s, a.reg, 29, static_cast<uint32_t>(b.stackOff + 16));
    } else {
      ldrX(s, 9, 29, static_cast<uint32_t>(b.stackOff + 16));
      strX(s, 9, 31, static_cast<uint32_t>(a.stackOff));
    }
  }
  std::string sym(native::FunctionSymbol(target->Name));
  out.relocs.push_back({static_cast<uint64_t>(s.pos()), sym, kRelocCall26, 0});
  bl(s, sym);
  if (area > 0) addImm(s, 31, 31, static_cast<uint32_t>(area));
  ldpPostIndex16(s);
  ret(s);
  return out;
}

// The name a user knows a function by: its declaration's, as the text form
// names it ("main", "Point.norm"), or "closure" for a function literal.
std::string displayName(const lir::Module& program, const lir::Function& f) {
  if (f.Kind == lir::FunctionKind::Closure) return "closure";
  std::string_view comment = f.Comment;
  if (f.File >= 0 && static_cast<size_t>(f.File) < program.Files.size()) {
    std::string prefix = program.Files[static_cast<size_t>(f.File)].Path + "@";
    if (comment.starts_with(prefix)) {
      size_t space = comment.find(' ', prefix.size());
      comment = space == std::string_view::npos ? std::string_view() : comment.substr(space + 1);
    }
  }
  return comment.empty() ? f.Name : std::string(comment);
}

struct EntryStub {
  Stream s;
  std::vector<Reloc> relocs;
};

void stubSymAddr(EntryStub& stub, uint32_t rd, std::string_view sym) {
  stub.relocs.push_back({static_cast<uint64_t>(stub.s.pos()), std::string(sym), kRelocAdrPrelPgHi21, 0});
  adrp(stub.s, rd, sym);
  stub.relocs.push_back({static_cast<uint64_t>(stub.s.pos()), std::string(sym), kRelocAddAbsLo12Nc, 0});
  addImmSym(stub.s, rd, rd, sym);
}

// The Ok variant of main's Result and where its u8 payload lies.
struct OkShape {
  uint32_t tag = 0;
  uint32_t payload = 4;
  bool anyError = false;  // some other variant can be returned
};

OkShape resultShape(const intern::Pool& pool, Index t) {
  OkShape shape;
  auto* e = t == 0 ? nullptr : pool.GetIf<intern::EnumType>(t);
  if (e == nullptr) return shape;
  for (size_t i = 0; i < e->Variants.size(); i++) {
    if (e->Variants[i].Name == "Ok") {
      shape.tag = static_cast<uint32_t>(i);
    } else {
      shape.anyError = true;
    }
  }
  return shape;
}

// The error report of the entry: "error: ", the message of main's error
// value, a newline, all on standard error through the C library's write.
// The message comes from the error type's @errmsg method, or for an error
// code from the program's table of messages; a union of error types picks
// its member's by the union's tag. Its branches are patched when the piece
// is finished, and its relocations are relative to its first byte.
class ReportPiece {
 public:
  explicit ReportPiece(ModuleState& mod) : mod_(mod), program_(*mod.program), pool_(*program_.Pool) {}

  // The report for the error value of type `type` at x29 + `off`.
  void errorReport(Index type, uint32_t off) {
    writeText("error: ");
    int64_t done = label();
    message(type, off, done);
    place(done);
    writeText("\n");
  }

  void finish() {
    for (const auto& [pos, target, cond] : branches_) {
      int32_t d = static_cast<int32_t>(labels_.at(target) - pos);
      if (cond < 0) {
        s.patchRec(pos, B(d), "b " + pcRel(d));
      } else {
        s.patchRec(pos, Bcond(static_cast<uint32_t>(cond), d),
                   support::Format("b.{} {}", condName(static_cast<uint32_t>(cond)), pcRel(d)));
      }
    }
  }

  Stream s;
  std::vector<Reloc> relocs;

  int64_t label() { return next_++; }
  void place(int64_t l) { labels_[l] = s.pos(); }
  void branch(int64_t l, int cond = -1) {
    branches_.push_back({s.pos(), l, cond});
    s.add(B(0), "b");
  }
  void symAddr(uint32_t rd, const std::string& sym) {
    relocs.push_back({static_cast<uint64_t>(s.pos()), sym, kRelocAdrPrelPgHi21, 0});
    adrp(s, rd, sym);
    relocs.push_back({static_cast<uint64_t>(s.pos()), sym, kRelocAddAbsLo12Nc, 0});
    addImmSym(s, rd, rd, sym);
  }
  void call(const std::string& sym, bool external) {
    relocs.push_back({static_cast<uint64_t>(s.pos()), sym, kRelocCall26, 0, external});
    bl(s, sym);
  }
  // write(2, x1, x2)
  void write() {
    movImm(s, 0, 2);
    call("write", true);
  }
  void writeText(const std::string& text) {
    symAddr(1, mod_.strings.intern(text));
    movImm(s, 2, text.size());
    write();
  }

 private:
  void loadValue(uint32_t rd, Index type, uint32_t off) {
    uint32_t width = scalarStoreWidth(pool_, type);
    bool sext = false;
    if (auto k = prim(pool_, type)) {
      sext = intern::IsSignedInt(*k) && intern::PrimBytes(*k, 8) < 8;
    }
    switch (width) {
      case 1: if (sext) { ldursB(s, rd, 29, static_cast<int32_t>(off)); } else { ldurB(s, rd, 29, static_cast<int32_t>(off)); } break;
      case 2: ldurH(s, rd, 29, static_cast<int32_t>(off)); break;
      case 4: if (sext) { ldursW(s, rd, 29, static_cast<int32_t>(off)); } else { ldurW(s, rd, 29, static_cast<int32_t>(off)); } break;
      default: ldurX(s, rd, 29, static_cast<int32_t>(off));
    }
  }
  void message(Index type, uint32_t off, int64_t done) {
    if (type == 0) return;
    if (auto* u = pool_.GetIf<intern::UnionType>(type)) {
      auto members = pool_.SeqGet(u->Members);
      for (size_t i = 0; i < members.size(); i++) {
        int64_t next = label();
        ldurW(s, 9, 29, static_cast<int32_t>(off));
        movImm(s, 10, i);
        cmpReg(s, 9, 10);
        branch(next, kCondNE);
        member(members[i], off + 4, done);
        branch(done);
        place(next);
      }
      return;
    }
    member(type, off, done);
  }
  void member(Index type, uint32_t off, int64_t done) {
    auto it = program_.ErrorReports.find(type);
    if (it == program_.ErrorReports.end()) return;
    const lir::ErrorReport& report = it->second;
    if (report.IsCode) {
      loadValue(9, type, off);
      if (report.Base != 0) {
        movImm(s, 10, static_cast<uint64_t>(report.Base));
        addReg(s, 9, 9, 10);
      }
      for (size_t code = 0; code < program_.ErrorMessages.size(); code++) {
        int64_t next = label();
        movImm(s, 10, code);
        cmpReg(s, 9, 10);
        branch(next, kCondNE);
        writeText(program_.ErrorMessages[code]);
        branch(done);
        place(next);
      }
      return;
    }
    const lir::Function* method = report.ErrMsg.empty() ? nullptr : mod_.find(report.ErrMsg);
    if (method == nullptr || method->Body == nullptr || callRetClass(pool_, method->Body->Result) != kClassPair) {
      return;
    }
    if (lirAddressed(pool_, type)) {
      addImm(s, 0, 29, off);
    } else {
      loadValue(0, type, off);
    }
    call(report.ErrMsg, false);
    movReg(s, 2, 1);
    movReg(s, 1, 0);
    write();
  }

  ModuleState& mod_;
  const lir::Module& program_;
  const intern::Pool& pool_;
  int64_t next_ = 0;
  absl::flat_hash_map<int64_t, int64_t> labels_;
  std::vector<std::tuple<int64_t, int64_t, int>> branches_;
};

// Copies `count` bytes, a multiple of `width` (1 or 8), from [src] to [dst]
// through `tmp`: src and dst advance past them and count runs down to 0.
void copyRun(ReportPiece& p, uint32_t dst, uint32_t src, uint32_t count, uint32_t tmp, uint32_t width) {
  Stream& s = p.s;
  int64_t loop = p.label(), done = p.label();
  p.place(loop);
  cmpImm0(s, count);
  p.branch(done, kCondEQ);
  if (width == 1) {
    ldurB(s, tmp, src, 0);
    sturB(s, tmp, dst, 0);
  } else {
    ldurX(s, tmp, src, 0);
    sturX(s, tmp, dst, 0);
  }
  addImm(s, src, src, width);
  addImm(s, dst, dst, width);
  subImm(s, count, count, width);
  p.branch(loop);
  p.place(done);
}

// panic.begin(message x0, length x1): the message is copied to a buffer of
// its own (the frames holding the original are about to be released); one
// longer than the buffer keeps its first bytes, cut back to a character
// boundary, and ends in "…", as on every target. The innermost 32 call-site
// records go to the panic record, and the flag is set. A leaf: it uses
// x0 to x5 and x9 to x11 only, so the slot homes in x12 to x15 keep their
// values for the deferred bodies that run after it.
LoweredFn panicBeginFn(ModuleState& mod, bool frames) {
  ReportPiece p(mod);
  Stream& s = p.s;
  int64_t keep = p.label(), cut = p.label(), boundary = p.label(), copied = p.label();
  movImm(s, 9, kPanicMessageMax);
  cmpReg(s, 1, 9);
  p.branch(keep, kCondLS);
  movImm(s, 1, kPanicMessageMax - native::kPanicMessageCut.size());
  p.place(cut);  // the first byte left out must not continue a character
  addReg(s, 11, 0, 1);
  ldurB(s, 10, 11, 0);
  movImm(s, 11, 6);
  lsrvW(s, 10, 10, 11);
  movImm(s, 11, 2);
  cmpReg(s, 10, 11);
  p.branch(boundary, kCondNE);
  subImm(s, 1, 1, 1);
  cmpImm0(s, 1);
  p.branch(cut, kCondNE);
  p.place(boundary);
  p.symAddr(9, kPanicMessage);
  addReg(s, 11, 9, 1);
  for (size_t k = 0; k < native::kPanicMessageCut.size(); k++) {
    movImm(s, 10, static_cast<uint8_t>(native::kPanicMessageCut[k]));
    sturB(s, 10, 11, static_cast<int32_t>(k));
  }
  movReg(s, 3, 0);
  movReg(s, 4, 9);
  movReg(s, 5, 1);
  copyRun(p, 4, 3, 5, 11, 1);
  addImm(s, 1, 1, native::kPanicMessageCut.size());
  p.branch(copied);
  p.place(keep);
  p.symAddr(9, kPanicMessage);
  movReg(s, 3, 0);
  movReg(s, 4, 9);
  movReg(s, 5, 1);
  copyRun(p, 4, 3, 5, 11, 1);
  p.place(copied);
  p.symAddr(11, std::string(native::kPanicRecord));
  sturX(s, 9, 11, native::PanicRecord::kMessage);
  sturX(s, 1, 11, native::PanicRecord::kMessageLength);
  if (frames) {
    p.symAddr(9, std::string(native::kFrameDepth));
    ldurW(s, 1, 9, 0);
    movImm(s, 10, native::PanicRecord::kMaxFrames);
    cmpReg(s, 1, 10);
    csel(s, 2, 10, 1, kCondHI);
    strW(s, 2, 11, native::PanicRecord::kFrameCount);
    subReg(s, 1, 1, 2);
    movImm(s, 10, native::FrameRecord::kSize);
    mul(s, 1, 1, 10);
    p.symAddr(9, std::string(native::kFrameRegion));
    addReg(s, 9, 9, 1);
    addImm(s, 10, 11, native::PanicRecord::kFrames);
    movImm(s, 1, native::FrameRecord::kSize);
    mul(s, 2, 2, 1);
    copyRun(p, 10, 9, 2, 1, 8);
  } else {
    strW(s, 31, 11, native::PanicRecord::kFrameCount);
  }
  p.symAddr(9, std::string(native::kPanicking));
  movImm(s, 10, 1);
  sturW(s, 10, 9, 0);
  ret(s);
  p.finish();
  LoweredFn f;
  f.name = kPanicBegin;
  f.s = std::move(p.s);
  f.relocs = std::move(p.relocs);
  return f;
}

// panic.report: "panic: <message>" and one "  at <path>:<line>:<column>"
// line per saved record, innermost first, on standard error.
LoweredFn panicReportFn(ModuleState& mod) {
  ReportPiece p(mod);
  Stream& s = p.s;
  subImm(s, 31, 31, 64);
  stpFrame(s);
  movX29Sp(s);
  strX(s, 19, 29, 16);
  strX(s, 20, 29, 24);
  p.writeText(std::string(native::kPanicPrefix));
  p.symAddr(19, std::string(native::kPanicRecord));
  ldurX(s, 1, 19, native::PanicRecord::kMessage);
  ldurX(s, 2, 19, native::PanicRecord::kMessageLength);
  p.write();
  p.writeText("\n");
  ldrW(s, 20, 19, native::PanicRecord::kFrameCount);
  // A decimal number in x0, written from the end of a buffer at x29 + 40.
  auto number = [&] {
    int64_t digit = p.label();
    addImm(s, 1, 29, 64);
    movImm(s, 2, 0);
    movImm(s, 10, 10);
    p.place(digit);
    udiv(s, 11, 0, 10);
    msub(s, 9, 11, 10, 0);
    addImm(s, 9, 9, '0');
    subImm(s, 1, 1, 1);
    sturB(s, 9, 1, 0);
    addImm(s, 2, 2, 1);
    movReg(s, 0, 11);
    cmpImm0(s, 0);
    p.branch(digit, kCondNE);
    p.write();
  };
  int64_t loop = p.label(), done = p.label();
  p.place(loop);
  cmpImm0(s, 20);
  p.branch(done, kCondEQ);
  subImm(s, 20, 20, 1);
  p.writeText("  at ");
  movImm(s, 9, native::FrameRecord::kSize);
  mul(s, 9, 20, 9);
  addReg(s, 9, 19, 9);
  addImm(s, 9, 9, native::PanicRecord::kFrames);
  strX(s, 9, 29, 32);
  ldurX(s, 1, 9, native::FrameRecord::kPath);
  ldurX(s, 2, 9, native::FrameRecord::kPathLength);
  p.write();
  p.writeText(":");
  ldrX(s, 9, 29, 32);
  ldurW(s, 0, 9, native::FrameRecord::kLine);
  number();
  p.writeText(":");
  ldrX(s, 9, 29, 32);
  ldurW(s, 0, 9, native::FrameRecord::kColumn);
  number();
  p.writeText("\n");
  p.branch(loop);
  p.place(done);
  ldrX(s, 19, 29, 16);
  ldrX(s, 20, 29, 24);
  ldpFrame(s);
  addImm(s, 31, 31, 64);
  ret(s);
  p.finish();
  LoweredFn f;
  f.name = "panic.report";
  f.s = std::move(p.s);
  f.relocs = std::move(p.relocs);
  f.externs.insert("write");
  return f;
}

// What main's frames are checked against, set once before main runs (main
// may call itself): the lowest address a frame may reach and the whole
// aggregate budget. x0 to x18 are clobbered.
void entryLimits(EntryStub& stub, const ModuleState& mod) {
  Stream& s = stub.s;
  s.comment("stack limit: the entry's sp less the process's limit (8 MiB when unlimited or past 1 GiB), "
            "plus a margin for the C library and the panic report");
  subImm(s, 31, 31, 16);
  movImm(s, 9, ~uint64_t{0});
  strX(s, 9, 31, 0);  // a failed getrlimit reads as unlimited
  movImm(s, 0, 3);    // RLIMIT_STACK
  addImm(s, 1, 31, 0);
  stub.relocs.push_back({static_cast<uint64_t>(s.pos()), "getrlimit", kRelocCall26, 0, true});
  bl(s, "getrlimit");
  ldrX(s, 9, 31, 0);
  addImm(s, 31, 31, 16);
  movImm(s, 10, native::kLargestStackLimit);
  cmpReg(s, 9, 10);
  movImm(s, 10, native::kDefaultStackLimit);
  csel(s, 9, 10, 9, kCondHI);
  addImm(s, 10, 31, 0);
  subReg(s, 10, 10, 9);
  movImm(s, 9, native::kStackMargin);
  addReg(s, 10, 10, 9);
  stubSymAddr(stub, 9, native::kStackLimitSymbol);
  strX(s, 10, 9, 0);
  stubSymAddr(stub, 16, native::kAggregateBudgetSymbol);
  movImm(s, 17, mod.budget.Start);
  strX(s, 17, 16, 0);
}

// The C entry `main`: C's start-up code calls it with argc and argv and exits
// with its result. It keeps argc and argv for the program, calls the
// program's main and turns its result into the exit status: the Ok payload
// byte, or 1 after the error report. The process is set up here, once:
// main is an ordinary function that may call itself.
EntryStub mainEntryStub(const lir::Module& program, const lir::Fn& main, bool argv, ModuleState& mod) {
  EntryStub stub;
  Stream& s = stub.s;
  const intern::Pool& pool = *program.Pool;
  auto captureArgv = [&] {
    if (argv) {
      stubSymAddr(stub, 9, native::kArgc);
      sturX(s, 0, 9, 0);
      stubSymAddr(stub, 9, native::kArgv);
      sturX(s, 1, 9, 0);
    }
    if (program.UsesPanics) entryLimits(stub, mod);
  };
  auto call = [&] {
    if (program.UsesFrames) {
      // The call-site records start at the region's base.
      stubSymAddr(stub, 0, native::kFrameRegion);
      stubSymAddr(stub, 9, native::kFrameSp);
      sturX(s, 0, 9, 0);
      stubSymAddr(stub, 9, native::kFrameBaseBlock);
      sturX(s, 0, 9, 0);
      movImm(s, 0, native::kFrameRegionSize);
      sturX(s, 0, 9, 8);
    }
    const std::string main(native::kProgramMainSymbol);
    stub.relocs.push_back({static_cast<uint64_t>(s.pos()), main, kRelocCall26, 0});
    bl(s, main);
  };
  // A panic that reached the entry: its report and status 101, then the
  // `teardown` words that leave the stub.
  auto panicTail = [&](int teardown) {
    if (!program.UsesPanics) return;
    stubSymAddr(stub, 9, native::kPanicking);
    ldurW(s, 10, 9, 0);
    int32_t over = 4 * (3 + teardown);
    s.add(Cbz(10, over), "cbz x10, " + pcRel(over));
    stub.relocs.push_back({static_cast<uint64_t>(s.pos()), "panic.report", kRelocCall26, 0});
    bl(s, "panic.report");
    movImm(s, 0, native::kExitPanic);
  };
  if (isNoValue(pool, main.Result) || callRetClass(pool, main.Result) != kClassMemory) {
    stpPreIndex16(s);
    captureArgv();
    call();
    panicTail(2);
    if (program.UsesPanics) {
      ldpPostIndex16(s);
      ret(s);
    }
    ldpPostIndex16(s);
    ret(s);
    return stub;
  }
  OkShape shape = resultShape(pool, main.Result);
  uint32_t r = round16(lp64::AggregateByteSize(pool, main.Result));
  uint32_t frame = r + 16;
  s.comment("entry prologue");
  subImm(s, 31, 31, frame);
  s.noteLast(support::Format("frame: {} bytes", frame));
  stpFrame(s);
  movX29Sp(s);
  captureArgv();
  addImm(s, 8, 29, 16);
  s.noteLast("sret → Result slot");
  call();
  s.noteLast("call lowered main");
  auto teardown = [&] {
    ldpFrame(s);
    addImm(s, 31, 31, frame);
    ret(s);
  };
  panicTail(3);
  if (program.UsesPanics) teardown();
  if (shape.anyError) {
    ReportPiece piece(mod);
    piece.errorReport(program.ErrorType, 16 + shape.payload);
    movImm(piece.s, 0, native::kExitError);
    ldpFrame(piece.s);
    addImm(piece.s, 31, 31, frame);
    ret(piece.s);
    piece.finish();
    // An Ok result jumps over the report.
    int32_t over = static_cast<int32_t>(piece.s.pos()) + 4;
    ldurW(s, 9, 29, 16);
    if (shape.tag != 0) {
      movImm(s, 10, shape.tag);
      cmpReg(s, 9, 10);
      s.add(Bcond(kCondEQ, over), "b.eq " + pcRel(over));
    } else {
      s.add(Cbz(9, over), "cbz x9, " + pcRel(over));
    }
    uint64_t at = static_cast<uint64_t>(s.pos());
    for (Reloc r : piece.relocs) {
      r.Offset += at;
      stub.relocs.push_back(std::move(r));
    }
    s.extend(piece.s);
  }
  s.comment("Ok path: exit code = payload");
  ldurB(s, 0, 29, static_cast<int32_t>(16 + shape.payload));
  s.noteLast("u8 Ok payload");
  teardown();
  return stub;
}

// The system interface's write call, which the standard library prints
// through, over the C library's write in the shared contract
// (native/wasi.h): each buffer of the vector in turn, the bytes written
// added up; 0, or the interface's I/O error when a write fails.
//   fd_write(fd w0, iovs x1, count w2, written x3) i32
LoweredFn wasiFdWrite() {
  LoweredFn f;
  f.name = std::string(native::kWasiFdWriteSymbol);
  const std::string write(native::kCWrite);
  Stream& s = f.s;
  subImm(s, 31, 31, 48);
  stpFrame(s);
  movX29Sp(s);
  for (uint32_t r = 19; r <= 22; r++) strX(s, r, 29, 16 + 8 * (r - 19));
  movW(s, 19, 0);
  movReg(s, 20, 1);
  movW(s, 21, 2);
  movReg(s, 22, 3);
  sturW(s, 31, 22, 0);
  // loop:
  int64_t loop = s.pos();
  s.add(Cbz(21, 52), "cbz x21, " + pcRel(52));
  movW(s, 0, 19);
  ldurX(s, 1, 20, 0);
  ldurW(s, 2, 20, native::kIovecLength);
  f.relocs.push_back({static_cast<uint64_t>(s.pos()), write, kRelocCall26, 0, true});
  bl(s, write);
  cmpImm0(s, 0);
  s.add(Bcond(kCondLT, 36), "b.lt " + pcRel(36));
  ldurW(s, 9, 22, 0);
  addReg(s, 9, 9, 0);
  sturW(s, 9, 22, 0);
  addImm(s, 20, 20, native::kIovecSize);
  subImm(s, 21, 21, 1);
  int32_t back = static_cast<int32_t>(loop - s.pos());
  s.add(B(back), "b " + pcRel(back));
  // done:
  movImm(s, 0, 0);
  s.add(B(8), "b " + pcRel(8));
  // failed:
  movImm(s, 0, native::kWasiIoError);
  for (uint32_t r = 19; r <= 22; r++) ldrX(s, r, 29, 16 + 8 * (r - 19));
  ldpFrame(s);
  addImm(s, 31, 31, 48);
  ret(s);
  f.externs.insert(write);
  return f;
}

bool usesSymbol(const std::vector<LoweredFn>& fns, std::string_view sym) {
  for (const LoweredFn& f : fns) {
    for (const Reloc& r : f.relocs) {
      if (r.Sym == sym) return true;
    }
  }
  return false;
}

}  // namespace

CompiledModule CompileModule(const lir::Module& program, bool listing) {
  CompiledModule out;
  native::Plan plan = native::MakePlan(program);
  if (!plan.Failures.empty()) {
    out.Failures = std::move(plan.Failures);
    return out;
  }
  ModuleState mod(program);
  const lir::Function* main = mod.find("main");
  std::vector<LoweredFn> fns;
  // Unless a listing is asked for, each function keeps only its code: the
  // records of a large module's streams, a text for every instruction,
  // would take several times the memory of all else the build holds.
  auto keep = [&](LoweredFn f) {
    if (!listing) {
      f.code = f.s.bytes();
      f.s = Stream();
    }
    fns.push_back(std::move(f));
  };
  absl::btree_set<std::string> undefined;
  bool globalFailed = false;
  for (size_t i = 0; i < plan.Functions.size(); i++) {
    support::AdviseLargePages();
    const lir::Function* f = plan.Functions[i];
    if (f->Body == nullptr) {
      keep(adapterFn(program, *f, plan.Wrapped[i]));
      continue;
    }
    std::string symbol(native::FunctionSymbol(f->Name));
    LoweredFn lowered;
    if (Fail err = lowerFn(mod, symbol, *f->Body, lowered, f->File)) {
      // A global's image that cannot be made is the global's failure,
      // reported once, whichever functions read it.
      if (mod.unencodable && mod.unencodable->Message == err->Message) {
        if (!globalFailed) out.Failures.push_back(*mod.unencodable);
        globalFailed = true;
        continue;
      }
      err->Function = displayName(program, *f);
      err->File = f->File;
      err->Span = f->Span;
      out.Failures.push_back(std::move(*err));
      continue;
    }
    undefined.insert(lowered.externs.begin(), lowered.externs.end());
    keep(std::move(lowered));
  }
  if (!out.Failures.empty()) {
    native::SortFailures(out.Failures);
    return out;
  }
  const std::string fdWrite(native::kWasiFdWrite);
  if (undefined.contains(fdWrite) && plan.WasiFdWrite) {
    undefined.erase(fdWrite);
    for (LoweredFn& f : fns) {
      for (Reloc& r : f.relocs) {
        if (r.Sym != fdWrite) continue;
        r.Sym = std::string(native::kWasiFdWriteSymbol);
        r.External = false;
      }
    }
    keep(wasiFdWrite());
    undefined.insert(std::string(native::kCWrite));
  }
  if (plan.Panics) {
    keep(panicBeginFn(mod, plan.Frames));
    keep(panicReportFn(mod));
    undefined.insert("write");
  }
  bool argv = usesSymbol(fns, native::kArgc) || usesSymbol(fns, native::kArgv);
  // The run-time data, each symbol padded to 8 bytes.
  std::vector<std::pair<std::string, uint64_t>> runtimeData;
  auto addData = [&](std::span<const native::DataSymbol> syms) {
    for (const native::DataSymbol& d : syms) runtimeData.push_back({std::string(d.Name), (d.Size + 7) & ~uint64_t{7}});
  };
  if (argv) addData(native::kArgSymbols);
  if (plan.Panics) {
    addData(native::kPanicSymbols);
    addData(native::kPanicStateSymbols);
  }
  if (plan.Frames) addData(native::kFrameSymbols);
  EntryStub stub = mainEntryStub(program, *main->Body, argv, mod);
  for (const Reloc& r : stub.relocs) {
    if (r.External) undefined.insert(r.Sym);
  }
  if (listing) {
    ListingWriter w;
    w.lineRaw(".text");
    w.blank();
    w.lineRaw("// C-ABI entry: call ryn.main, map Result to process exit code");
    w.lineRaw(".globl main");
    w.lineRaw(".type main, %function");
    w.lineRaw("main:");
    w.renderStream(stub.s, "");
    for (const LoweredFn& f : fns) {
      w.blank();
      const lir::Function* entry = mod.find(f.name == native::kProgramMainSymbol ? native::kCEntry : f.name);
      std::string file;
      if (entry != nullptr) {
        if (!entry->Comment.empty()) w.lineRaw("// " + entry->Comment);
        if (entry->File >= 0 && static_cast<size_t>(entry->File) < program.Files.size()) {
          file = program.Files[static_cast<size_t>(entry->File)].Path;
        }
      }
      w.lineRaw(objectName(f.name) + ":");
      w.renderStream(f.s, file);
    }
    // The read-only data in the object's order: method tables, then strings.
    if (!mod.strings.syms().empty() || !mod.vtables.tables().empty()) {
      w.blank();
      w.lineRaw(".section .rodata");
    }
    for (const VtablePool::Table& table : mod.vtables.tables()) {
      w.blank();
      w.lineRaw("// interface vtable");
      w.lineRaw(table.symbol + ":");
      for (const std::string& target : table.targets) {
        w.lineRaw("    .quad " + objectName(std::string(native::FunctionSymbol(target))));
      }
    }
    for (const auto& [name, bytes] : mod.strings.syms()) {
      w.blank();
      w.lineRaw(name + ":");
      w.lineRaw("    .ascii " + listingQuote(bytes));
    }
    if (!runtimeData.empty() || !mod.globals.empty()) {
      w.blank();
      w.lineRaw(".section .data");
    }
    auto dataSym = [&](const std::string& name, uint64_t size) {
      w.blank();
      if (std::string_view note = dataNote(name); !note.empty()) w.lineRaw(support::Format("// {}", note));
      w.lineRaw(objectName(name) + ":");
      w.lineRaw(support::Format("    .zero {}", size));
    };
    for (const auto& [name, size] : runtimeData) dataSym(name, size);
    auto zero = [](const GlobalSlot& slot) { return slot.data.empty() && slot.relocs.empty(); };
    for (const auto& [index, slot] : mod.globals) {
      if (!zero(slot)) dataSym(slot.symbol, slot.size);
    }
    // Globals that start zero, as the object holds them.
    bool bss = false;
    for (const auto& [index, slot] : mod.globals) {
      if (!zero(slot)) continue;
      if (!bss) {
        w.blank();
        w.lineRaw(".section .bss");
        bss = true;
      }
      dataSym(slot.symbol, slot.size);
    }
    out.Object = std::move(w.text);
    out.Map = std::move(w.hits);
    return out;
  }

  ObjectParts parts;
  parts.Exported.insert("main");
  parts.Exported.insert(program.CExports.begin(), program.CExports.end());
  std::string stubCode = stub.s.bytes();
  size_t textBytes = stubCode.size();
  for (const LoweredFn& f : fns) textBytes += f.code.size();
  parts.Text.reserve(textBytes);
  // Each function's code is given back once it is in the text.
  auto place = [&](std::string name, std::string& code, std::vector<Reloc>& relocs) {
    for (Reloc& r : relocs) {
      r.Offset += parts.Text.size();
      parts.CodeRelocs.push_back(std::move(r));
    }
    parts.Text += code;
    parts.Funcs.push_back({std::move(name), code.size()});
    std::string().swap(code);
  };
  place("main", stubCode, stub.relocs);
  for (LoweredFn& f : fns) place(std::move(f.name), f.code, f.relocs);

  for (const auto& [name, size] : runtimeData) parts.Data.push_back({name, std::string(size, '\0')});
  uint64_t dataAt = 0;
  for (const DataSym& d : parts.Data) dataAt += d.Data.size();
  // A global that starts zero takes no bytes of the object: .bss.
  for (const auto& [index, slot] : mod.globals) {
    if (slot.data.empty() && slot.relocs.empty()) {
      parts.Bss.push_back({slot.symbol, slot.size});
      continue;
    }
    for (Reloc r : slot.relocs) {
      r.Offset += dataAt;
      parts.DataRelocs.push_back(std::move(r));
    }
    dataAt += slot.data.size();
    parts.Data.push_back({slot.symbol, slot.data});
  }
  // The method tables first, where their words stay aligned.
  uint64_t rodataAt = 0;
  for (const VtablePool::Table& table : mod.vtables.tables()) {
    for (const std::string& target : table.targets) {
      parts.RodataRelocs.push_back({rodataAt, std::string(native::FunctionSymbol(target)), kRelocAbs64, 0});
      rodataAt += 8;
    }
    parts.Rodata.push_back({table.symbol, std::string(8 * table.targets.size(), '\0')});
  }
  for (const auto& [name, bytes] : mod.strings.syms()) parts.Rodata.push_back({name, bytes});
  parts.Undefined.assign(undefined.begin(), undefined.end());
  out.Object = WriteObject(std::move(parts));
  return out;
}

}  // namespace ryn::generator::arm64
