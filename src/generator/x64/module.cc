// The back end's spine: each function of the module selected and its passes
// run, the module-local functions every program may call (panic.begin, the
// C entry's adapters, the WASI write), and the assembly of the module.
#include "generator/x64/module.h"

#include "generator/native/plan.h"
#include "generator/x64/listing.h"
#include "generator/x64/object.h"
#include "generator/x64/machpass.h"
#include "generator/x64/walker.h"

namespace ryn::generator::x64 {

bool IsResultInstance(const intern::Pool& pool, Index type) {
  auto* e = type == 0 ? nullptr : pool.GetIf<intern::EnumType>(type);
  if (e == nullptr || e->Origin.Mode != intern::OriginMode::Instance) return false;
  return std::any_of(e->Variants.begin(), e->Variants.end(), [](const intern::VariantEntry& v) {
    return v.Name == "Ok" && v.Payload.size() == 1;
  });
}

support::Result<std::vector<MachInst>> SelectFn(const intern::Pool& pool, const lir::Fn& fn,
                                                StringPool& strs, const SelectOptions& options) {
  return Walker(pool, fn, strs, options).Run();
}

support::Result<std::vector<MachInst>> SelectEntry(const intern::Pool& pool, const lir::Fn& main, StringPool& strs,
                                                   const SelectOptions& options) {
  return Walker(pool, main, strs, options).RunEntry();
}

std::vector<MachInst> PanicBeginFn(bool frames, bool sites, bool leaveForMain) {
  std::vector<MachInst> out;
  int64_t labels = 0;
  auto emit = [&](MachInst m) { out.push_back(std::move(m)); };
  auto mov = [&](GPReg d, GPReg s) { emit({.Kind = K::Mov, .DstReg = d, .SrcReg = s, .Width = 8}); };
  auto movImm = [&](GPReg d, int64_t v) { emit({.Kind = K::Mov, .DstReg = d, .HasImm = true, .Imm = v, .Width = 4}); };
  auto lea = [&](GPReg d, std::string sym) { emit({.Kind = K::LeaSym, .DstReg = d, .Sym = std::move(sym)}); };
  auto bin = [&](lir::OpKind o, GPReg d, GPReg s) { emit({.Kind = K::Bin, .DstReg = d, .SrcReg = s, .Width = 8, .BinOp = o}); };
  auto binImm = [&](lir::OpKind o, GPReg d, int64_t v) {
    emit({.Kind = K::Bin, .DstReg = d, .HasImm = true, .Imm = v, .Width = 8, .BinOp = o});
  };
  auto load = [&](GPReg d, GPReg base, int32_t disp, uint8_t w) {
    emit({.Kind = K::Load, .DstReg = d, .SrcReg = base, .Width = w, .Disp = disp});
  };
  auto store = [&](GPReg base, int32_t disp, GPReg s, uint8_t w) {
    emit({.Kind = K::Store, .DstReg = base, .SrcReg = s, .Width = w, .Disp = disp});
  };
  auto cmpImm = [&](GPReg r, int64_t v) { emit({.Kind = K::Cmp, .DstReg = r, .HasImm = true, .Imm = v, .Width = 8}); };
  auto cmp = [&](GPReg a, GPReg b) { emit({.Kind = K::Cmp, .DstReg = a, .SrcReg = b, .Width = 8}); };
  auto jcc = [&](uint8_t cc, int64_t l) { emit({.Kind = K::Jcc, .Label = l, .CC = cc}); };
  auto jmp = [&](int64_t l) { emit({.Kind = K::Jmp, .Label = l}); };
  auto label = [&](int64_t l) { emit({.Kind = K::Label, .Label = l}); };
  using O = lir::OpKind;
  using native::PanicRecord;
  // RAX = the message's byte at index `at`.
  auto messageByte = [&](GPReg at) {
    mov(RAX, RDI);
    bin(O::Add, RAX, at);
    load(RAX, RAX, 0, 1);
  };

  // RDI: the message, RSI: its length.
  emit({.Kind = K::Push, .SrcReg = RBP});
  mov(RBP, RSP);
  // The message may live in a frame that unwinding gives back: it is
  // copied. A long one is cut at a character boundary and ends in "...".
  int64_t copy = ++labels, back = ++labels, cut = ++labels, loop = ++labels, copied = ++labels;
  mov(R8, RSI);
  cmpImm(RSI, static_cast<int64_t>(kPanicMessageMax));
  jcc(CCBelowEqual, copy);
  movImm(RSI, static_cast<int64_t>(kPanicMessageMax) - 3);
  label(back);
  cmp(RSI, RSI);
  jcc(CCEqual, cut);
  messageByte(RSI);
  movImm(RCX, 0xC0);
  bin(O::And, RAX, RCX);
  cmpImm(RAX, 0x80);
  jcc(CCNotEqual, cut);
  binImm(O::Sub, RSI, 1);
  jmp(back);
  label(cut);
  lea(RDX, kPanicMessage);
  bin(O::Add, RDX, RSI);
  const int64_t ellipsis[3] = {0xE2, 0x80, 0xA6};
  for (int32_t k = 0; k < 3; k++) {
    movImm(RAX, ellipsis[k]);
    store(RDX, k, RAX, 1);
  }
  mov(R8, RSI);
  binImm(O::Add, RSI, 3);
  // R8 bytes are copied; RSI is the recorded length.
  label(copy);
  movImm(RCX, 0);
  label(loop);
  cmp(RCX, R8);
  jcc(CCAboveEqual, copied);
  messageByte(RCX);
  lea(RDX, kPanicMessage);
  bin(O::Add, RDX, RCX);
  store(RDX, 0, RAX, 1);
  binImm(O::Add, RCX, 1);
  jmp(loop);
  label(copied);
  lea(RCX, std::string(native::kPanicRecord));
  lea(RAX, kPanicMessage);
  store(RCX, PanicRecord::kMessage, RAX, 8);
  store(RCX, PanicRecord::kMessageLength, RSI, 8);
  if (sites) {
    AppendTraceWalk(out, labels);
  } else if (frames) {
    // The innermost records, at most 32, oldest first.
    int64_t capped = ++labels, head = ++labels, done = ++labels;
    lea(RAX, std::string(native::kFrameDepth));
    load(RCX, RAX, 0, 4);
    mov(R9, RCX);
    cmpImm(RCX, static_cast<int64_t>(PanicRecord::kMaxFrames));
    jcc(CCBelowEqual, capped);
    movImm(RCX, static_cast<int64_t>(PanicRecord::kMaxFrames));
    label(capped);
    lea(RAX, std::string(native::kPanicRecord));
    store(RAX, PanicRecord::kFrameCount, RCX, 4);
    mov(RAX, R9);
    bin(O::Sub, RAX, RCX);
    mov(RDX, RAX);
    binImm(O::Shl, RAX, 4);
    binImm(O::Shl, RDX, 3);
    bin(O::Add, RAX, RDX);
    lea(R11, std::string(native::kFrameRegion));
    bin(O::Add, R11, RAX);
    lea(RSI, std::string(native::kPanicRecord));
    binImm(O::Add, RSI, PanicRecord::kFrames);
    label(head);
    cmp(RCX, RCX);
    jcc(CCEqual, done);
    for (int32_t k : {0, 8, 16}) {
      load(RAX, R11, k, 8);
      store(RSI, k, RAX, 8);
    }
    binImm(O::Add, R11, native::FrameRecord::kSize);
    binImm(O::Add, RSI, native::FrameRecord::kSize);
    binImm(O::Sub, RCX, 1);
    jmp(head);
    label(done);
  }
  lea(RCX, std::string(native::kPanicking));
  movImm(RAX, 1);
  store(RCX, 0, RAX, 4);
  if (leaveForMain) AppendLeaveForMain(out, labels);
  emit({.Kind = K::Leave});
  emit({.Kind = K::Ret});
  return out;
}

// A plain function called as a function value gets the value's
// environment word in front of its arguments (after the hidden result
// pointer): its adapter drops that word, moves every integer word one
// place down (the first stack word into r9, the rest copied to a new
// outgoing area) and calls the function. Vector registers pass through.
std::vector<MachInst> AdapterFn(const intern::Pool& pool, const lir::Fn& target, const std::string& symbol,
                                bool marked) {
  std::vector<Index> types;
  for (lir::SlotID s : target.Params) {
    types.push_back(s >= 0 && static_cast<size_t>(s) < target.Slots.size() ? target.Slots[static_cast<size_t>(s)].Type
                                                                           : 0);
  }
  // The function value's caller passes the environment in the first
  // integer register after the result's pointer; the target does not take
  // it. Every piece goes from where the caller put it to where the target
  // expects it: integer registers move down by one, the caller's first
  // stack word of an integer piece may become R9, and the target's stack
  // words (integers past R9, floats past XMM7) are copied into an area of
  // the adapter's own frame, in the target's order.
  MarshalPlan callee = PlanMarshal(&pool, types, target.Result);
  MarshalPlan caller = PlanMarshal(&pool, types, target.Result, 1);
  std::vector<MachInst> out;
  out.push_back({.Kind = K::Push, .SrcReg = RBP});
  out.push_back({.Kind = K::Mov, .DstReg = RBP, .SrcReg = RSP, .Width = 8});
  if (callee.StackBytes > 0) {
    out.push_back({.Kind = K::Bin, .DstReg = RSP, .HasImm = true, .Imm = callee.StackBytes, .Width = 8,
                   .BinOp = lir::OpKind::Sub});
  }
  auto callerWord = [&](GPReg dst, const ArgPiece& from) {
    out.push_back({.Kind = K::Load, .DstReg = dst, .SrcReg = RBP, .Width = 8, .Disp = 16 + from.StackOff});
  };
  for (size_t j = 0; j < callee.Params.size(); j++) {
    for (size_t k = 0; k < callee.Params[j].size(); k++) {
      const ArgPiece& to = callee.Params[j][k];
      if (!to.Stack) continue;
      callerWord(RAX, caller.Params[j][k]);
      out.push_back({.Kind = K::Store, .DstReg = RSP, .SrcReg = RAX, .Width = 8, .Disp = to.StackOff});
    }
  }
  // Integer registers in argument order: each reads the next one before
  // that is overwritten.
  static constexpr std::string_view kNames[6] = {"rdi", "rsi", "rdx", "rcx", "r8", "r9"};
  static constexpr GPReg kRegs[6] = {RDI, RSI, RDX, RCX, R8, R9};
  auto position = [](const std::string& name) {
    return static_cast<size_t>(std::find(std::begin(kNames), std::end(kNames), name) - std::begin(kNames));
  };
  std::vector<std::pair<size_t, const ArgPiece*>> moves;  // target position, source
  for (size_t j = 0; j < callee.Params.size(); j++) {
    for (size_t k = 0; k < callee.Params[j].size(); k++) {
      const ArgPiece& to = callee.Params[j][k];
      if (to.Stack || position(to.Reg) >= 6) continue;
      moves.emplace_back(position(to.Reg), &caller.Params[j][k]);
    }
  }
  std::sort(moves.begin(), moves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, from] : moves) {
    if (from->Stack) {
      callerWord(kRegs[at], *from);
    } else if (size_t src = position(from->Reg); src < 6) {
      out.push_back({.Kind = K::Mov, .DstReg = kRegs[at], .SrcReg = kRegs[src], .Width = 8});
    }
  }
  out.push_back({.Kind = K::Call, .HasImm = marked, .Sym = symbol});
  out.push_back({.Kind = K::Leave});
  out.push_back({.Kind = K::Ret});
  return out;
}

// The system interface's fd_write(fd, iovs, count, written) over the C
// library's write: each buffer {address, u32 length} of 16 bytes in turn,
// the bytes written added up in *written. Returns 0, or the I/O error
// when a write fails.
std::vector<MachInst> WasiFdWriteFn() {
  std::vector<MachInst> out;
  auto load = [&](GPReg d, GPReg base, int32_t disp, uint8_t w) {
    out.push_back({.Kind = K::Load, .DstReg = d, .SrcReg = base, .Width = w, .Disp = disp});
  };
  auto loadF = [&](GPReg d, int32_t off) { out.push_back({.Kind = K::Load, .DstReg = d, .StackOff = off, .Width = 8}); };
  auto storeF = [&](int32_t off, GPReg r) { out.push_back({.Kind = K::Store, .SrcReg = r, .StackOff = off, .Width = 8}); };
  auto movImm = [&](GPReg d, int64_t v) { out.push_back({.Kind = K::Mov, .DstReg = d, .HasImm = true, .Imm = v, .Width = 4}); };
  auto binImm = [&](lir::OpKind o, GPReg d, int64_t v) {
    out.push_back({.Kind = K::Bin, .DstReg = d, .HasImm = true, .Imm = v, .Width = 8, .BinOp = o});
  };
  const int64_t loop = 1, done = 2, failed = 3;
  out.push_back({.Kind = K::Push, .SrcReg = RBP});
  out.push_back({.Kind = K::Mov, .DstReg = RBP, .SrcReg = RSP, .Width = 8});
  binImm(lir::OpKind::Sub, RSP, 32);
  storeF(8, RDI);
  storeF(16, RSI);
  storeF(24, RDX);
  storeF(32, RCX);
  movImm(RAX, 0);
  out.push_back({.Kind = K::Store, .DstReg = RCX, .SrcReg = RAX, .Width = 4});
  out.push_back({.Kind = K::Label, .Label = loop});
  loadF(RAX, 24);
  out.push_back({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RAX, .Width = 8});
  out.push_back({.Kind = K::Jcc, .Label = done, .CC = CCEqual});
  load(RDI, RBP, -8, 4);
  loadF(RAX, 16);
  load(RSI, RAX, 0, 8);
  load(RDX, RAX, native::kIovecLength, 4);
  movImm(RAX, 0);
  out.push_back({.Kind = K::Call, .Sym = std::string(native::kCWrite), .CSym = true});
  out.push_back({.Kind = K::Cmp, .DstReg = RAX, .SrcReg = RAX, .Width = 8});
  out.push_back({.Kind = K::Jcc, .Label = failed, .CC = CCSign});
  loadF(RCX, 32);
  load(RDX, RCX, 0, 4);
  out.push_back({.Kind = K::Bin, .DstReg = RDX, .SrcReg = RAX, .Width = 8, .BinOp = lir::OpKind::Add});
  out.push_back({.Kind = K::Store, .DstReg = RCX, .SrcReg = RDX, .Width = 4});
  loadF(RAX, 16);
  binImm(lir::OpKind::Add, RAX, native::kIovecSize);
  storeF(16, RAX);
  loadF(RAX, 24);
  binImm(lir::OpKind::Sub, RAX, 1);
  storeF(24, RAX);
  out.push_back({.Kind = K::Jmp, .Label = loop});
  out.push_back({.Kind = K::Label, .Label = done});
  movImm(RAX, 0);
  out.push_back({.Kind = K::Leave});
  out.push_back({.Kind = K::Ret});
  out.push_back({.Kind = K::Label, .Label = failed});
  movImm(RAX, native::kWasiIoError);
  out.push_back({.Kind = K::Leave});
  out.push_back({.Kind = K::Ret});
  return out;
}

namespace {

// Selection of a whole module, failing functions each reported once with
// the construct that stopped it.
struct SelectedModule {
  ModuleLowering Lowering;
  std::vector<native::Failure> Failures;
};

// Each list goes through the machine passes as soon as it is selected and,
// unless a listing is asked for, is encoded then and dropped: the back end
// holds one function's records at a time, not the whole module's.
SelectedModule SelectModule(const lir::Module& program, const PassSet& passes, const ExtensionSet& extensions,
                            bool listing) {
  auto on = [&](std::string_view name) { return PassOn(passes, name); };
  SelectedModule m;
  const std::vector<const MachinePass*> machine = MachinePassesOn(passes);
  for (const MachinePass* pass : machine) m.Lowering.PassesApplied.emplace_back(pass->Name);
  auto finish = [&](const std::string& name, std::vector<MachInst> list) {
    list = RunMachinePasses(std::move(list), machine, extensions);
    if (listing) {
      m.Lowering.Ops.emplace(name, std::move(list));
      return;
    }
    support::Result<EncodedFn> encoded = EncodeMach(list);
    // The code joins the module's text at once: the object takes that text
    // as its section, and nothing of the function is kept apart from it.
    if (encoded) {
      m.Lowering.AppendText(name, std::move(*encoded));
    } else {
      m.Lowering.Encoded.emplace(name, std::move(encoded));
    }
  };
  const native::Plan plan = native::MakePlan(program);
  if (!plan.Failures.empty()) {
    m.Failures = plan.Failures;
    return m;
  }
  const native::AggregateBudget budget =
      native::PlanAggregateBudget(program);
  // Release code finds its traces from return addresses instead of
  // pushing a record per call.
  std::shared_ptr<CallSiteTable> sites;
  if (on("regplace") && TracesFromReturnAddresses(program)) {
    sites = std::make_shared<CallSiteTable>();
    sites->PanicsLeaveForMain = PanicsLeaveForMain(program);
  }
  m.Lowering.Strs = std::make_shared<StringPool>();
  auto failed = [&](const lir::Function& f, const std::string& construct) {
    m.Failures.push_back({f.Name, f.File, f.Span, construct});
  };
  for (size_t i = 0; i < plan.Functions.size(); i++) {
    support::AdviseLargePages();
    const lir::Function& f = *plan.Functions[i];
    m.Lowering.Names.push_back(f.Name);
    if (f.Body == nullptr) {
      const lir::Function& target = *plan.Wrapped[i];
      finish(f.Name, AdapterFn(*program.Pool, *target.Body, std::string(native::FunctionSymbol(target.Name)),
                               sites != nullptr));
      continue;
    }
    SelectOptions options;
    options.Program = &program;
    options.File = f.File;
    options.CConvention = std::find(program.CExports.begin(), program.CExports.end(), f.Name) != program.CExports.end();
    options.MayOverflow = &budget.Overflows;
    options.Budget = &budget;
    options.RegPlace = on("regplace");
    options.Lean = on("regplace");
    options.Simd = on("simd");
    options.Prefetch = on("prefetch");
    options.Sites = sites.get();
    if (f.Name == native::kCEntry) {
      // The C entry goes where main would, and main right after it under
      // its own name.
      SelectOptions entry = options;
      entry.Main = true;
      entry.MainResult = IsResultInstance(*program.Pool, f.Body->Result);
      auto insts = SelectEntry(*program.Pool, *f.Body, *m.Lowering.Strs, entry);
      if (!insts) {
        failed(f, insts.error().Message());
        continue;
      }
      finish(f.Name, std::move(*insts));
      m.Lowering.Names.emplace_back(native::kProgramMainSymbol);
    }
    // Selection reads the copy the function passes made, if any.
    lir::Arena scheduledNodes;
    std::optional<lir::Fn> scheduled = ApplyFunctionPasses(program, *f.Body, scheduledNodes, passes);
    if (scheduled) options.Original = f.Body;
    auto insts = SelectFn(*program.Pool, scheduled ? *scheduled : *f.Body, *m.Lowering.Strs, options);
    if (!insts) {
      failed(f, insts.error().Message());
      continue;
    }
    finish(std::string(native::FunctionSymbol(f.Name)), std::move(*insts));
  }
  if (plan.WasiFdWrite) {
    m.Lowering.Names.emplace_back(native::kWasiFdWriteSymbol);
    finish(std::string(native::kWasiFdWriteSymbol), WasiFdWriteFn());
  }
  // Initial values that cannot be laid out fail with the functions, at
  // their own places.
  auto globals = std::make_shared<GlobalPool>(CollectGlobals(program, *m.Lowering.Strs, &plan.Globals));
  m.Failures.insert(m.Failures.end(), globals->Failures.begin(), globals->Failures.end());
  native::SortFailures(m.Failures);
  m.Lowering.Globals = std::move(globals);
  if (plan.Panics) {
    m.Lowering.Names.push_back(kPanicBegin);
    finish(kPanicBegin, PanicBeginFn(plan.Frames, sites != nullptr, sites && sites->PanicsLeaveForMain));
  }
  if (sites != nullptr) {
    m.Lowering.Names.push_back(kFrameDepthFn);
    finish(kFrameDepthFn, FrameDepthFn());
    m.Lowering.Sites = std::move(sites);
  }
  return m;
}

}  // namespace

CompiledModule CompileModule(const lir::Module& program, const CodegenOptions& options, bool listing) {
  CompiledModule out;
  if (program.Pool == nullptr) {
    out.Err = support::Error::New("x64: the module has no type pool");
    return out;
  }
  SelectedModule selected = SelectModule(program, options.Passes, options.Extensions, listing);
  if (!selected.Failures.empty()) {
    out.Failures = std::move(selected.Failures);
    return out;
  }
  if (listing) {
    out.Object = FormatListing(selected.Lowering);
    return out;
  }
  auto object = PackObject(&program, &selected.Lowering);
  if (!object) {
    out.Err = object.error();
    return out;
  }
  out.Object = std::move(*object);
  return out;
}

}  // namespace ryn::generator::x64

