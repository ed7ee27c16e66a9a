// From LIR functions to one module tree. Every function becomes a defined
// function in task order; one that cannot be lowered becomes a stub, and
// only stubs that stay reachable after tree shaking are reported.
//
// The result convention: a function whose result is block-addressed takes
// the address of a result block as a hidden parameter (after the
// environment, before the arguments) and writes its result there; it never
// returns the address of storage it owns. The caller passes the block of the
// slot a Let or Set fills, its own result block for a returned call of the
// same type, and a fresh frame cell otherwise.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "generator/wasm/finish.h"
#include "generator/layout/wasm32/frame.h"
#include "generator/wasm/oracle.h"
#include "generator/wasm/panic.h"
#include "generator/wasm/runtime.h"
#include "generator/wasm/walk.h"
#include "generator/wasm/wasm.h"
#include "support/stack.h"
#include "transform/intern/bits.h"
#include "transform/intern/format.h"
#include "transform/intern/layout.h"
#include "transform/lir/each_node.h"
#include "transform/lir/verify.h"

namespace ryn::generator::wasm {

bool isUnsigned(const intern::Pool& pool, Index index) {
  auto* p = prim(pool, index);
  if (p == nullptr) return true;  // addresses, tags and pointers compare unsigned
  return intern::UnsignedIntKind(p->Kind) || p->Kind == intern::PrimKind::Bool;
}

uint32_t Module::placeData(std::string bytes, std::string note) {
  uint32_t at = dataBump;
  uint64_t size = bytes.size();
  tree.Data.push_back({at, std::move(bytes), std::move(note)});
  moveDataEnd(at + size);
  return at;
}

void Module::alignData(uint32_t align) {
  uint32_t at = (dataBump + align - 1) / align * align;
  if (at != dataBump) moveDataEnd(at);
}

void Module::moveDataEnd(uint64_t end) {
  if (end > kStaticDataLimit) {
    dataOverflow = true;
    end = kStaticDataLimit;
  }
  dataBump = static_cast<uint32_t>(end);
  uint64_t x = end < 1024 ? 1024 : end;
  x = (x + 7) / 8 * 8 + 65536;
  if (x > tree.HeapBase) tree.HeapBase = static_cast<uint32_t>(x);
  tree.NeedsMemory = true;
}

uint32_t Module::tableSlot(uint32_t funcIndex) {
  tree.NeedsTable = true;
  // Slot 0 stays empty: a zero function value names it, and a call through
  // one is caught as such rather than reaching the first function placed.
  auto [it, added] = tableSlots.try_emplace(funcIndex, static_cast<uint32_t>(tree.FuncTable.size()) + 1);
  if (added) tree.FuncTable.push_back(funcIndex);
  return it->second;
}

uint8_t Module::computeShape(Index type) {
  std::optional<ValType> v = lowerFromPool(pool, type);
  uint8_t shape = kShapeKnown | (v ? static_cast<uint8_t>(static_cast<uint8_t>(*v) & kValueMask) : 0);
  if (intern::BlockAddressed(pool, type)) shape |= kBlockBit;
  if (isUnsigned(pool, type)) shape |= kUnsignedBit;
  if (type > pool.Len()) return shape;
  if (type >= shapes.size()) shapes.resize(pool.Len() + 1, 0);
  shapes[type] = shape;
  return shape;
}

FuncType Module::signature(const lir::Fn& fn) {
  FuncType t;
  signature(fn, t);
  return t;
}

void Module::signature(const lir::Fn& fn, FuncType& t) {
  t.Params.clear();
  t.Results.clear();
  bool viaBlock = fn.Result != 0 && blockAddressed(fn.Result);
  bool closure = !fn.Params.empty() && !closures.empty() && closures.contains(fn.Name);
  if (!fn.Params.empty()) t.Params.reserve(fn.Params.size() + 1);
  if (closure) t.Params.push_back(ValType::I32);
  if (viaBlock) t.Params.push_back(ValType::I32);
  for (size_t i = closure ? 1 : 0; i < fn.Params.size(); i++) {
    if (auto v = valType(fn.Slots.at(static_cast<size_t>(fn.Params[i])).Type)) {
      t.Params.push_back(*v);
    }
  }
  if (!viaBlock && fn.Result != 0) {
    if (auto v = valType(fn.Result)) t.Results.push_back(*v);
  }
}

namespace {

Func stub(Func f, const std::string& failure, token::Span span, int32_t file) {
  f.BodyError = failure;
  f.BodyErrorSpan = span;
  f.BodyErrorFile = file;
  f.Body = {op(Op::Unreachable), op(Op::End)};
  f.Locals.clear();
  f.LocalNames.clear();
  return f;
}

uint32_t addFunc(Module& m, Func&& f, const std::string& exportName) {
  uint32_t index = static_cast<uint32_t>(m.tree.Imports.size() + m.tree.Funcs.size());
  m.funcIndex[f.Name] = index;
  m.tree.Funcs.push_back(std::move(f));
  if (!exportName.empty()) m.tree.Exports.push_back({exportName, ExportKind::Func, index});
  return index;
}

// "__errmsg" or "__errstack": the host passes the address of main's error
// value; the export answers the address of an {address, length} header (or
// a frame block for the stack), 0 when the error type has no such method.
class ErrorExport {
 public:
  ErrorExport(Module& m, const lir::Module& p, bool message, uint32_t header)
      : m_(m), p_(p), message_(message), header_(header) {}

  // The instructions that leave the answer for an error of `type` stored at
  // `offset` from the parameter.
  Code dispatch(Index type) {
    if (auto* u = m_.pool.GetIf<intern::UnionType>(type)) {
      auto members = m_.pool.SeqGet(u->Members);
      if (members.empty()) return {op(Op::Unreachable)};
      // The tag is the member's position; its value starts at offset 4.
      Code out;
      for (size_t i = 0; i + 1 < members.size(); i++) {
        wasm::append(out, {withIdx(Op::LocalGet, 0), memOp(Op::I32Load, 0, 2),
                           i32(static_cast<int32_t>(i)), op(Op::I32Eq),
                           blockOp(Op::If, ValType::I32)});
        wasm::append(out, member(members[i], 4));
        out.push_back(op(Op::Else));
      }
      wasm::append(out, member(members.back(), 4));
      for (size_t i = 0; i + 1 < members.size(); i++) out.push_back(op(Op::End));
      return out;
    }
    return member(type, 0);
  }

 private:
  Code member(Index type, uint32_t offset) {
    auto it = p_.ErrorReports.find(type);
    if (it == p_.ErrorReports.end()) return {i32(0)};
    const lir::ErrorReport& report = it->second;
    if (report.IsCode) return message_ ? codeMessage(type, offset, report.Base) : Code{i32(0)};
    const std::string& method = message_ ? report.ErrMsg : report.ErrStack;
    auto fn = method.empty() ? m_.funcIndex.end() : m_.funcIndex.find(method);
    if (fn == m_.funcIndex.end()) return {i32(0)};
    // A stack report is the address of a frame block; a method answering
    // anything else gives no trace, or a block result would be written
    // over the 8-byte header.
    if (!message_ && !answersPointer(method)) return {i32(0)};
    const FuncType& t = m_.tree.Types[m_.tree.Funcs[fn->second - m_.tree.Imports.size()].TypeIdx];
    bool viaBlock = t.Results.empty();
    Code out;
    if (viaBlock) out.push_back(i32(static_cast<int32_t>(header_)));
    out.push_back(withIdx(Op::LocalGet, 0));
    if (intern::BlockAddressed(m_.pool, type)) {
      if (offset != 0) wasm::append(out, {i32(static_cast<int32_t>(offset)), op(Op::I32Add)});
    } else {
      uint32_t align = 2;
      out.push_back(memOp(loadOp(m_.pool, type, &align), offset, align));
    }
    out.push_back(withIdx(Op::Call, fn->second));
    if (viaBlock) out.push_back(i32(static_cast<int32_t>(header_)));
    return out;
  }

  bool answersPointer(const std::string& name) const {
    for (const lir::Function& f : p_.Functions) {
      if (f.Body == nullptr || f.Body->Name != name) continue;
      Index r = f.Body->Result;
      return r != 0 && r <= m_.pool.Len() &&
             (m_.pool.GetIf<intern::PointerType>(r) != nullptr ||
              m_.pool.GetIf<intern::CPointerType>(r) != nullptr);
    }
    return false;
  }

  // The message of an error code: the code (a concrete type's position
  // plus its first global code) selects the text placed for it.
  Code codeMessage(Index type, uint32_t offset, int64_t base) {
    size_t n = p_.ErrorMessages.size();
    if (n == 0) return {i32(static_cast<int32_t>(header_))};
    Code out;
    for (size_t i = 0; i + 1 < n; i++) {
      uint32_t align = 2;
      out.push_back(withIdx(Op::LocalGet, 0));
      out.push_back(memOp(loadOp(m_.pool, type, &align), offset, align));
      if (base != 0) wasm::append(out, {i32(static_cast<int32_t>(base)), op(Op::I32Add)});
      wasm::append(out, {i32(static_cast<int32_t>(i)), op(Op::I32Eq), blockOp(Op::If, ValType::I32)});
      wasm::append(out, store(i));
      out.push_back(op(Op::Else));
    }
    wasm::append(out, store(n - 1));
    for (size_t i = 0; i + 1 < n; i++) out.push_back(op(Op::End));
    return out;
  }

  Code store(size_t code) {
    const std::string& text = p_.ErrorMessages[code];
    uint32_t at = m_.placeData(text, "intrinsic error message");
    int32_t h = static_cast<int32_t>(header_);
    return {i32(h), i32(static_cast<int32_t>(at)), memOp(Op::I32Store, 0, 2),
            i32(h), i32(static_cast<int32_t>(text.size())), memOp(Op::I32Store, 4, 2),
            i32(h)};
  }

  Module& m_;
  const lir::Module& p_;
  bool message_;
  uint32_t header_;
};

void errorExport(Module& m, const lir::Module& p, const std::string& name, uint32_t header) {
  bool message = name == kErrorMessageExport;
  Func f;
  f.Name = name;
  f.TypeIdx = m.tree.EnsureType({{ValType::I32}, {ValType::I32}});
  f.LocalNames = {"err"};
  f.SrcComment = name + ": report main's by-value error via " + (message ? "@errmsg" : "@errstack");
  ErrorExport e(m, p, message, header);
  f.Body = e.dispatch(p.ErrorType);
  f.Body.push_back(op(Op::End));
  m.tree.NeedsMemory = true;
  addFunc(m, std::move(f), name);
}

}  // namespace

// Lowers the body of one function into its slot.
void lowerTask(Module& m, const lir::Function& task, uint32_t frameBytes, Func& slot) {
  // A lowered body holds no more than its calls already when only the
  // failures are wanted (see FnLowering::Lower).
  std::optional<Failure> failed = lowerBody(m, *task.Body, task.File, frameBytes, slot);
  if (!failed) return;
  slot = stub(std::move(slot), task.Body->Name + ": " + failed->Text, task.Span, task.File);
  if (m.failuresOnly) {
    // Only the failures are wanted, and shaking reads no more of a body
    // than its calls: the rest would be held to the end for nothing, and
    // the bodies of a large program would be the biggest thing alive.
    size_t calls = 0;
    for (const Instr& i : slot.Body) calls += i.Op == Op::Call;
    Code kept;
    kept.reserve(calls);
    for (const Instr& i : slot.Body) {
      if (i.Op == Op::Call) kept.push_back(i);
    }
    slot.Body = std::move(kept);
  }
}

// The stack check is a panic site that only the frame layout reveals, after
// the plan has said which calls may panic. A function with the check, or
// one that calls such a function, may return with the panic pending; the
// functions that call one of them without testing the flag are lowered
// again with the test, until no caller is left untested.
void relowerStackCallers(Module& m, const lir::Module& program) {
  const std::vector<lir::Function>& fns = program.Functions;
  // A function has the check exactly when it took a frame: the names are
  // gathered here, once, rather than by each function as it is lowered.
  m.mayOverflow.clear();
  for (size_t i = 0; i < fns.size(); i++) {
    const lir::Function& task = fns[i];
    if (task.Wraps.empty() && task.Body != nullptr && m.tree.Funcs[i].FrameBytes > 0) {
      m.mayOverflow.insert(task.Body->Name);
    }
  }
  if (m.mayOverflow.empty()) return;
  // The direct calls that test no flag, per function.
  std::vector<std::vector<std::string>> untested(fns.size());
  for (size_t i = 0; i < fns.size(); i++) {
    const lir::Function& task = fns[i];
    if (task.Body == nullptr || !task.Wraps.empty() || task.Body->Body == nullptr) continue;
    lir::EachNode(task.Body->Body, [&](lir::Node* n) {
      if (n->Kind != lir::NodeKind::Call) return;
      const auto* call = n->As<lir::Call>();
      if (!call->CanPanic && !call->ReadsFrame) untested[i].push_back(call->Target);
    });
  }
  auto callsOverflowing = [&](size_t i) {
    for (const std::string& target : untested[i]) {
      if (m.mayOverflow.contains(target)) return true;
    }
    return false;
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < fns.size(); i++) {
      if (untested[i].empty() || m.mayOverflow.contains(fns[i].Body->Name)) continue;
      if (callsOverflowing(i)) grew = m.mayOverflow.insert(fns[i].Body->Name).second || grew;
    }
  }
  for (size_t i = 0; i < fns.size(); i++) {
    if (!untested[i].empty() && callsOverflowing(i)) lowerTask(m, fns[i], m.shadowFrames[i], m.tree.Funcs[i]);
  }
}

Generated Generate(const lir::Module& program, Purpose purpose) {
  Generated out;
  Module m(*program.Pool);
  m.failuresOnly = purpose != Purpose::Emit;
  // Every frame as the layout sizes it, the same the native targets budget.
  // A copy that passes rewrote keeps the frames of the program as lowering
  // made it, as the native targets budget them, unless a body now takes
  // more cells than that (a caller a callee was inlined into): a frame
  // never holds less than its cells.
  m.shadowFrames = layout::wasm32::ShadowFrameBytes(program);
  if (!program.ShadowFrames.empty()) {
    const std::vector<uint32_t> lowered = layout::wasm32::LoweredShadowFrames(program);
    for (size_t i = 0; i < lowered.size(); i++) m.shadowFrames[i] = std::max(m.shadowFrames[i], lowered[i]);
  }
  PanicRuntime panics(m, &program);
  m.panics = &panics;
  std::vector<CImport> imports;
  if (support::Error err = collectCImports(program, imports)) {
    out.Err = err;
    return out;
  }
  // Room for every function and the few the generator adds, so neither the
  // list nor the index by name grows step by step.
  m.tree.Funcs.reserve(program.Functions.size() + 8);
  m.funcIndex.reserve(imports.size() + program.Functions.size() + 8);
  m.fns.reserve(program.Functions.size());
  // Imports take the first function indices.
  for (const CImport& imp : imports) {
    m.funcIndex[imp.Name] = static_cast<uint32_t>(m.tree.Imports.size());
    m.tree.Imports.push_back({imp.Module, imp.Name, m.tree.EnsureType(imp.Type)});
  }
  for (const lir::Function& task : program.Functions) {
    if (task.Kind == lir::FunctionKind::Closure) m.closures.insert(task.Body ? task.Body->Name : task.Name);
    if (task.Body != nullptr) m.fns[task.Body->Name] = task.Body;
    if (task.Inline) m.inlineEmitNames.insert(task.Body ? task.Body->Name : task.Name);
  }
  // Every function gets its index and signature before any body is
  // lowered, so calls may go forward.
  FuncType type;
  for (const lir::Function& task : program.Functions) {
    Func f;
    f.Name = task.Body ? task.Body->Name : task.Name;
    if (task.Body != nullptr) {
      m.signature(*task.Body, type);
    } else if (auto wrapped = m.fns.find(task.Wraps); !task.Wraps.empty() && wrapped != m.fns.end()) {
      type = adapterSignature(m, *wrapped->second);
    } else {
      type.Params.clear();
      type.Results.clear();
    }
    f.TypeIdx = m.tree.EnsureType(type);
    addFunc(m, std::move(f), "");
  }
  {
    Func begin;
    begin.Name = "__panic_begin";
    begin.TypeIdx = m.tree.EnsureType({{ValType::I32}, {}});
    begin.SrcComment = "__panic_begin: fills the panic record from a message header";
    begin.Body = {op(Op::End)};
    panics.setBeginFunc(addFunc(m, std::move(begin), ""));
    Func alloc;
    alloc.Name = kHeapAlloc;
    alloc.TypeIdx = m.tree.EnsureType({{ValType::I32}, {ValType::I32}});
    alloc.SrcComment = "__heap_alloc: bump allocation over __heap_top; grows memory, panics when it cannot";
    alloc.Body = {i32(0), op(Op::End)};
    m.heapAllocFunc = addFunc(m, std::move(alloc), "");
  }
  std::vector<LowerFailure> vtableFailures = placeVtables(m, program.MethodTables);
  std::vector<LowerFailure> globalFailures = allocateGlobalSlots(m, program);
  globalFailures.insert(globalFailures.begin(), vtableFailures.begin(), vtableFailures.end());
  for (size_t i = 0; i < program.Functions.size(); i++) {
    const lir::Function& task = program.Functions[i];
    int32_t file = task.File;
    Func& slot = m.tree.Funcs[i];
    if (!task.Wraps.empty()) {
      auto adapter = lowerAdapter(m, slot.Name, task.Wraps);
      if (auto* f = std::get_if<Func>(&adapter)) {
        slot = std::move(*f);
      } else {
        slot = stub(std::move(slot), slot.Name + ": " + std::get<Failure>(adapter).Text, task.Span, file);
      }
      continue;
    }
    if (task.Body == nullptr) {
      slot = stub(std::move(slot),
                  fmt::format("{}: LIR-walker: no lowered fn for {:?}", slot.Name, slot.Name),
                  task.Span, file);
      continue;
    }
    lowerTask(m, task, m.shadowFrames[i], slot);
  }
  // Lowering a caller again gives it the same failure, if any: only the
  // flag tests after its calls change. What it can change is the static
  // data (its strings are placed again), so a check stops short of that
  // only while twice the data placed so far stays inside the limit.
  bool checking = purpose == Purpose::Check && uint64_t{m.dataBump} * 2 + (uint64_t{1} << 16) < kStaticDataLimit;
  if (!checking) relowerStackCallers(m, program);
  // The comments serve the text form alone, which a check never prints.
  for (size_t i = 0; i < program.Functions.size() && !m.failuresOnly; i++) {
    if (!program.Functions[i].Comment.empty()) m.tree.Funcs[i].SrcComment = program.Functions[i].Comment;
  }

  uint32_t start = UINT32_MAX;
  auto mainIt = m.funcIndex.find("main");
  if (mainIt != m.funcIndex.end()) {
    const Func& main = m.tree.Funcs[mainIt->second - m.tree.Imports.size()];
    if (!main.BodyError.empty()) {
      // A global that got no slot is the cause of main's failure to read it.
      out.Failures = std::move(globalFailures);
      out.Failures.push_back({"main", main.BodyErrorSpan, main.BodyError, main.BodyErrorFile});
      return out;
    }
    m.tree.Exports.push_back({"main", ExportKind::Func, mainIt->second});
    const FuncType& t = m.tree.Types[main.TypeIdx];
    if (t.Params.empty() && t.Results.empty()) {
      Func entry;
      entry.Name = kStartExport;
      entry.TypeIdx = main.TypeIdx;
      entry.SrcComment = "_start: WASI entry — calls main";
      entry.Body = {withIdx(Op::Call, mainIt->second), op(Op::End)};
      start = addFunc(m, std::move(entry), std::string(kStartExport));
    }
    if (program.ErrorType != 0) {
      std::string zeros(8, '\0');
      while (m.dataBump % 4 != 0) m.moveDataEnd(m.dataBump + 1);
      uint32_t header = m.placeData(zeros, "__errmsg/__errstack result header [*]u8");
      errorExport(m, program, std::string(kErrorMessageExport), header);
      errorExport(m, program, std::string(kErrorTraceExport), header);
    }
  }
  panics.finish(start);
  // The finishing passes run in a check too: shaking drops functions that
  // nothing calls, and with them their failures.
  finalize(m);
  out.Failures = std::move(globalFailures);
  if (m.dataOverflow) {
    out.Failures.push_back({"", {}, fmt::format("the program's static data passes the {} bytes the target can address",
                                                kStaticDataLimit),
                            -1});
  }
  for (const Func& f : m.tree.Funcs) {
    if (!f.BodyError.empty()) {
      out.Failures.push_back({f.Name, f.BodyErrorSpan, f.BodyError, f.BodyErrorFile});
    }
  }
  out.Module = std::move(m.tree);
  return out;
}

CodegenResult Finish(Generated generated, bool text) {
  CodegenResult result;
  if (generated.Err) {
    result.Err = generated.Err;
    return result;
  }
  if (!generated.Failures.empty()) {
    std::string list;
    for (const LowerFailure& f : generated.Failures) {
      list += (list.empty() ? "" : "\n  ") + f.Func + ": " + f.Message;
    }
    result.Err = support::Error::New("cannot lower reachable function(s):\n  " + list);
    result.Failures = std::move(generated.Failures);
    return result;
  }
  result.Output = text ? generated.Module.WAT() : generated.Module.Binary();
  return result;
}

CodegenResult Compile(const lir::Module& program) {
  if (program.Pool == nullptr) return {{}, {}, {}, NotImplemented("the WebAssembly code generator")};
  checkFnValueSizes(program);
  return Finish(Generate(program), false);
}

CodegenResult CompileWAT(const lir::Module& program) {
  if (program.Pool == nullptr) return {{}, {}, {}, NotImplemented("the WebAssembly text generator")};
  checkFnValueSizes(program);
  return Finish(Generate(program), true);
}

CodegenResult CheckLowering(const lir::Module& program) {
  if (program.Pool == nullptr) return {{}, {}, {}, NotImplemented("the WebAssembly code generator")};
  checkFnValueSizes(program);
  Generated generated = Generate(program, Purpose::Check);
  CodegenResult result;
  if (generated.Err) {
    result.Err = generated.Err;
  } else if (!generated.Failures.empty()) {
    result = Finish(std::move(generated), false);
  }
  return result;
}

}  // namespace ryn::generator::wasm
