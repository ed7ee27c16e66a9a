// The module to C: wabt's IR and C writer, compiled as C++17 like the rest of
// this library because the wabt headers do not build as C++20.
#include "runtime/engine/translate.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wabt/apply-names.h"
#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/c-writer.h"
#include "wabt/cast.h"
#include "wabt/config.h"
#include "wabt/error.h"
#include "wabt/feature.h"
#include "wabt/generate-names.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/validator.h"

#include "runtime/engine/engine.h"

namespace ryn::runtime::engine {

namespace {

// The C writer's names for the one module and the one import module every
// import is renamed into.
constexpr char kModuleName[] = "m";
constexpr char kHeaderName[] = "m.h";

// The most pages a memory of the C runtime can hold: its byte size is a
// 32-bit number.
constexpr uint64_t kMaxCRuntimePages = 65535;

// The deepest indentation the C text keeps (see CapIndentation): sixteen
// levels of the C writer's blocks.
constexpr size_t kIndentationColumns = 32;

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

// One letter per number type, "" for anything else.
std::string Letter(wabt::Type type) {
  switch (type) {
    case wabt::Type::I32: return "i";
    case wabt::Type::I64: return "I";
    case wabt::Type::F32: return "f";
    case wabt::Type::F64: return "F";
    default: return "";
  }
}

std::string CType(wabt::Type type) {
  switch (type) {
    case wabt::Type::I32: return "u32";
    case wabt::Type::I64: return "u64";
    case wabt::Type::F32: return "f32";
    default: return "f64";
  }
}

// The letters of a signature crossing between host and guest, false when a
// value of it is not a number or it has more than one result.
bool Letters(const wabt::FuncSignature& sig, std::string* params, std::string* results) {
  params->clear();
  results->clear();
  for (wabt::Type t : sig.param_types) {
    std::string l = Letter(t);
    if (l.empty()) return false;
    *params += l;
  }
  for (wabt::Type t : sig.result_types) {
    std::string l = Letter(t);
    if (l.empty()) return false;
    *results += l;
  }
  if (sig.result_types.size() > 1) return false;
  if (params->empty()) *params = "-";
  if (results->empty()) *results = "-";
  return true;
}

// A raw 64-bit argument as the C type of `type`.
std::string FromRaw(wabt::Type type, const std::string& raw) {
  switch (type) {
    case wabt::Type::I32: return "(u32)" + raw;
    case wabt::Type::I64: return "(u64)" + raw;
    case wabt::Type::F32: return "ryn_f32(" + raw + ")";
    default: return "ryn_f64(" + raw + ")";
  }
}

std::string ToRaw(wabt::Type type, const std::string& value) {
  switch (type) {
    case wabt::Type::I32: return "(uint64_t)(" + value + ")";
    case wabt::Type::I64: return "(uint64_t)(" + value + ")";
    case wabt::Type::F32: return "ryn_f32_bits(" + value + ")";
    default: return "ryn_f64_bits(" + value + ")";
  }
}

// Checks and limits on top of the C writer's prelude, placed before its
// loads and stores are defined: calls are bounded by the native stack, and
// out-of-bounds accesses and failed indirect calls trap with the details the
// interpreter's messages carry.
//
// The bound is the stack pointer against a floor, one load and compare per
// call: a count of frames in memory, incremented on entry and decremented on
// return, costs recursive code more than half its speed, since every call
// then writes memory on both sides and no call can become a loop. The guest
// stack is large enough for any chain of frames the interpreter allows of
// all but huge frames, so a program the interpreter runs runs here too; a
// runaway recursion traps "call stack exhausted" in both, here deeper.
// Reading the stack pointer is volatile: the compiler would otherwise take
// a guest function for one without effects and merge or drop its calls.
constexpr char kOverrides[] = R"(
#if defined(__x86_64__)
static inline uintptr_t ryn_stack_pointer(void) {
  uintptr_t sp;
  __asm__ volatile("movq %%rsp, %0" : "=r"(sp));
  return sp;
}
#elif defined(__aarch64__)
static inline uintptr_t ryn_stack_pointer(void) {
  uintptr_t sp;
  __asm__ volatile("mov %0, sp" : "=r"(sp));
  return sp;
}
#else
#define ryn_stack_pointer() ((uintptr_t)__builtin_frame_address(0))
#endif
static uintptr_t ryn_floor;
static uint64_t ryn_oob[3];
__attribute__((noreturn, cold)) static void ryn_trap_oob(uint64_t at, uint64_t len, uint64_t size) {
  ryn_oob[0] = at;
  ryn_oob[1] = len;
  ryn_oob[2] = size;
  wasm_rt_trap(WASM_RT_TRAP_OOB);
}
__attribute__((noreturn, cold)) static void ryn_trap_indirect(const wasm_rt_funcref_table_t* t, u32 x) {
  if (x >= t->size) wasm_rt_trap((wasm_rt_trap_t)33);
  if (!t->data[x].func) wasm_rt_trap((wasm_rt_trap_t)34);
  wasm_rt_trap((wasm_rt_trap_t)35);
}
#undef FUNC_PROLOGUE
#define FUNC_PROLOGUE \
  if (UNLIKELY(ryn_stack_pointer() < ryn_floor)) TRAP(EXHAUSTION);
#undef FUNC_EPILOGUE
#define FUNC_EPILOGUE
#undef RANGE_CHECK
#define RANGE_CHECK(mem, offset, len)               \
  if (UNLIKELY(offset + (uint64_t)len > mem->size)) \
    ryn_trap_oob(offset, len, mem->size);
#undef CALL_INDIRECT
#define CALL_INDIRECT(table, t, ft, x, ...)                     \
  ((LIKELY((x) < table.size && table.data[x].func &&            \
           table.data[x].func_type == func_types[ft])) ||       \
       (ryn_trap_indirect(&table, x), 0),                       \
   ((t)table.data[x].func)(__VA_ARGS__))
/* Accesses to the first memory through its base and size held in locals
   of the function (see KeepStateInLocals): the same checks and bytes as
   the record's own accessors. The bound is compared in signed numbers, the
   address (at most two 32-bit numbers added) against the size less the
   access's width, which is negative for a memory of no pages: in a loop,
   the size less the width is computed once. */
#define RYN_DEFINE_LOAD(name, t1, t2, t3)                              \
  static inline t3 ryn_##name(const u8* base, u64 size, u64 addr) {   \
    if (UNLIKELY((s64)addr > (s64)size - (s64)sizeof(t1)))             \
      ryn_trap_oob(addr, sizeof(t1), size);                            \
    t1 result;                                                         \
    memcpy(&result, base + addr, sizeof(t1));                          \
    return (t3)(t2)result;                                             \
  }
#define RYN_DEFINE_STORE(name, t1, t2)                                         \
  static inline void ryn_##name(u8* base, u64 size, u64 addr, t2 value) {    \
    if (UNLIKELY((s64)addr > (s64)size - (s64)sizeof(t1)))                     \
      ryn_trap_oob(addr, sizeof(t1), size);                                    \
    t1 wrapped = (t1)value;                                                    \
    memcpy(base + addr, &wrapped, sizeof(t1));                                 \
  }
RYN_DEFINE_LOAD(i32_load, u32, u32, u32)
RYN_DEFINE_LOAD(i64_load, u64, u64, u64)
RYN_DEFINE_LOAD(f32_load, f32, f32, f32)
RYN_DEFINE_LOAD(f64_load, f64, f64, f64)
RYN_DEFINE_LOAD(i32_load8_s, s8, s32, u32)
RYN_DEFINE_LOAD(i64_load8_s, s8, s64, u64)
RYN_DEFINE_LOAD(i32_load8_u, u8, u32, u32)
RYN_DEFINE_LOAD(i64_load8_u, u8, u64, u64)
RYN_DEFINE_LOAD(i32_load16_s, s16, s32, u32)
RYN_DEFINE_LOAD(i64_load16_s, s16, s64, u64)
RYN_DEFINE_LOAD(i32_load16_u, u16, u32, u32)
RYN_DEFINE_LOAD(i64_load16_u, u16, u64, u64)
RYN_DEFINE_LOAD(i64_load32_s, s32, s64, u64)
RYN_DEFINE_LOAD(i64_load32_u, u32, u64, u64)
RYN_DEFINE_STORE(i32_store, u32, u32)
RYN_DEFINE_STORE(i64_store, u64, u64)
RYN_DEFINE_STORE(f32_store, f32, f32)
RYN_DEFINE_STORE(f64_store, f64, f64)
RYN_DEFINE_STORE(i32_store8, u8, u32)
RYN_DEFINE_STORE(i32_store16, u16, u32)
RYN_DEFINE_STORE(i64_store8, u8, u64)
RYN_DEFINE_STORE(i64_store16, u16, u64)
RYN_DEFINE_STORE(i64_store32, u32, u64)
static inline void ryn_memory_fill(u8* base, u64 size, u32 d, u32 val, u32 n) {
  if (UNLIKELY(d + (uint64_t)n > size)) wasm_rt_trap((wasm_rt_trap_t)36);
  memset(base + d, val, n);
}
static inline void ryn_memory_copy(u8* base, u64 size, u32 d, u32 s, u32 n) {
  if (UNLIKELY(d + (uint64_t)n > size || s + (uint64_t)n > size)) wasm_rt_trap((wasm_rt_trap_t)37);
  memmove(base + d, base + s, n);
}
)";

constexpr char kOverrideAnchor[] = "#if WASM_RT_MEMCHECK_SIGNAL_HANDLER\n#define MEMCHECK";

// Helpers the glue needs before the module's code.
constexpr char kGlueHead[] = R"(
#define RYN_API __attribute__((visibility("default")))
static inline f32 ryn_f32(uint64_t bits) { uint32_t low = (uint32_t)bits; f32 v; memcpy(&v, &low, 4); return v; }
static inline f64 ryn_f64(uint64_t bits) { f64 v; memcpy(&v, &bits, 8); return v; }
static inline uint64_t ryn_f32_bits(f32 v) { uint32_t low; memcpy(&low, &v, 4); return low; }
static inline uint64_t ryn_f64_bits(f64 v) { uint64_t bits; memcpy(&bits, &v, 8); return bits; }
struct Z_h_instance_t {
  int (*call)(void* ctx, uint32_t import, const uint64_t* args, uint64_t* results);
  void* ctx;
};
extern jmp_buf wasm_rt_jmp_buf;
/* The C runtime's allocations (memories, tables, its own records), which
   the compile command renames to these. A large block is a mapping of its
   own, so growing a memory remaps it instead of copying, and a request the
   host cannot meet gives NULL (memory.grow then gives -1) whatever
   allocator the host process runs with. Small ones (the function types
   registered at load, small tables) come from the host's allocator: a
   mapping apiece costs system calls and page faults on every start. The
   word before a block tells which it is: a small block's size times two
   plus one, or a mapping's length, a multiple of the page size. */
#include <sys/mman.h>
#define RYN_HEAP_HEAD ((size_t)4096)
#define RYN_HEAP_SMALL ((size_t)65536)
#define RYN_HEAP_WORD(p) (((size_t*)(p))[-1])
extern void* ryn_libc_malloc(size_t) __asm__("malloc");
extern void* ryn_libc_realloc(void*, size_t) __asm__("realloc");
extern void ryn_libc_free(void*) __asm__("free");
static void* ryn_heap_mapped(char* base, size_t total) {
  if (base == (char*)MAP_FAILED) return NULL;
  RYN_HEAP_WORD(base + RYN_HEAP_HEAD) = total;
  return base + RYN_HEAP_HEAD;
}
static void* ryn_heap_small(char* block, size_t n) {
  if (block == NULL) return NULL;
  RYN_HEAP_WORD(block + 16) = n * 2 + 1;
  return block + 16;
}
void* ryn_heap_realloc(void* p, size_t n) {
  if (n > ((size_t)1 << 40)) return NULL;
  size_t total = (n + RYN_HEAP_HEAD + 4095) & ~(size_t)4095;
  if (p == NULL) {
    if (n < RYN_HEAP_SMALL) return ryn_heap_small((char*)ryn_libc_malloc(n + 16), n);
    return ryn_heap_mapped((char*)mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
                           total);
  }
  size_t word = RYN_HEAP_WORD(p);
  if (word & 1) {
    if (n < RYN_HEAP_SMALL) return ryn_heap_small((char*)ryn_libc_realloc((char*)p - 16, n + 16), n);
    void* grown = ryn_heap_realloc(NULL, n);
    if (grown == NULL) return NULL;
    memcpy(grown, p, word / 2);
    ryn_libc_free((char*)p - 16);
    return grown;
  }
  return ryn_heap_mapped((char*)mremap((char*)p - RYN_HEAP_HEAD, word, total, MREMAP_MAYMOVE), total);
}
void* ryn_heap_malloc(size_t n) { return ryn_heap_realloc(NULL, n); }
void* ryn_heap_calloc(size_t n, size_t size) {
  if (size != 0 && n > SIZE_MAX / size) return NULL;
  void* p = ryn_heap_realloc(NULL, n * size);
  if (p != NULL && n * size < RYN_HEAP_SMALL) memset(p, 0, n * size);
  return p;
}
void ryn_heap_free(void* p) {
  if (p == NULL) return;
  size_t word = RYN_HEAP_WORD(p);
  if (word & 1) {
    ryn_libc_free((char*)p - 16);
  } else {
    munmap((char*)p - RYN_HEAP_HEAD, word);
  }
}
extern uint32_t wasm_rt_saved_call_stack_depth;
)";


// The accessors of a memory the C writer's code calls with the memory's
// record as their first argument.
constexpr const char* kAccessors[] = {
    "i32_load",     "i64_load",     "f32_load",     "f64_load",     "i32_load8_s",  "i64_load8_s",
    "i32_load8_u",  "i64_load8_u",  "i32_load16_s", "i64_load16_s", "i32_load16_u", "i64_load16_u",
    "i64_load32_s", "i64_load32_u", "i32_store",    "i64_store",    "f32_store",    "f64_store",
    "i32_store8",   "i32_store16",  "i64_store8",   "i64_store16",  "i64_store32"};

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a call of `name` in a function's body leaves the first memory
// where it is and as large as it is, and every global as it is: the
// accessors and bulk instructions over the kept base and size, the
// record's own bulk instructions, and the prelude's arithmetic (all-capital
// macros, "wasm_" functions other than the C runtime's "wasm_rt_" ones).
// Anything else (a call of the module's or the host's code, memory.grow, an
// indirect call) may grow the memory or set a global.
bool LeavesState(std::string_view name) {
  static const std::string_view kept[] = {"if", "switch", "while", "for", "sizeof", "return",
                                          "ryn_memory_fill", "ryn_memory_copy", "memory_fill", "memory_copy",
                                          "memory_init"};
  for (std::string_view k : kept) {
    if (name == k) return true;
  }
  if (name.substr(0, 4) == "ryn_") {
    for (const char* a : kAccessors) {
      if (name.substr(4) == a) return true;
    }
    return false;
  }
  if (name == "CALL_INDIRECT") return false;
  bool capitals = true;
  for (char c : name) capitals = capitals && !(c >= 'a' && c <= 'z');
  if (capitals) return true;
  return name.substr(0, 5) == "wasm_" && name.substr(0, 8) != "wasm_rt_";
}

// A global of the module: its field in the instance record and C type.
struct GlobalField {
  std::string field;
  std::string type;
};

// Whether `line` holds `name` at `at` as a whole identifier.
bool WholeWordAt(const std::string& line, size_t at, size_t length) {
  return (at == 0 || !IsIdentChar(line[at - 1])) && (at + length >= line.size() || !IsIdentChar(line[at + length]));
}

// Rewrites one function's body (its lines, without the braces) so that its
// accesses to the first memory (the record `field` of the instance; none
// when empty) go through the memory's base and size in locals, and its
// reads of the module's globals through locals too. A store through the
// memory's byte pointer may, as far as the C compiler knows, change the
// instance record, so every access after a store would load the base and
// size again, and every read of a global (the stack pointer, the trace
// record's top) load it again; locals whose address is never taken cannot
// change that way. They are loaded on entry and again after every call
// that may grow the memory or set a global; a global's assignment sets
// both the local and the record, which stays current for callees, the host
// and traps. A memory never shrinks, so its size is at least `least`
// bytes (its initial size) wherever it is read: told so, the C compiler
// drops the checks of accesses it can prove below that, such as those of
// a trace record at an address just compared with a bound. The
// declarations the body needs go in `prologue`. False (and the body
// unchanged) when a line has a shape this does not know.
bool KeepStateInLocals(std::vector<std::string>* body, const std::string& field, uint64_t least,
                       const std::vector<GlobalField>& globals, std::string* prologue) {
  // The globals whose every use is a plain read or assignment.
  std::vector<const GlobalField*> kept;
  for (const GlobalField& g : globals) {
    const std::string use = "instance->" + g.field;
    bool seen = false, plain = true;
    for (const std::string& line : *body) {
      for (size_t at = line.find(use); at != std::string::npos && plain; at = line.find(use, at + 1)) {
        if (!WholeWordAt(line, at + 10, g.field.size())) continue;
        seen = true;
        size_t first = line.find_first_not_of(' ');
        // "x = instance->G;" or "instance->G = x;", nothing else.
        bool read = at + use.size() + 1 == line.size() && line.back() == ';' && at > first + 3 &&
                    line.compare(at - 3, 3, " = ") == 0;
        bool write = at == first && line.compare(at + use.size(), 3, " = ") == 0 && line.back() == ';' &&
                     line.find(';') == line.size() - 1;
        plain = read || write;
      }
    }
    if (seen && plain) kept.push_back(&g);
  }

  const std::string record = "(&instance->" + field + ", ";
  const std::string both = "memory_copy(&instance->" + field + ", &instance->" + field + ", ";
  std::string size_floor;
  if (least > 0) size_floor = " if (ryn_size < " + std::to_string(least) + "u) __builtin_unreachable();";
  std::string reload;
  for (const GlobalField* g : kept) reload += " ryn_" + g->field + " = instance->" + g->field + ";";
  bool memory = false;
  std::vector<std::string> out;
  for (const std::string& original : *body) {
    if (original.find("jmp") != std::string::npos) return false;
    std::string line;
    size_t from = 0;
    for (size_t at = field.empty() ? std::string::npos : original.find(record); at != std::string::npos;
         at = original.find(record, from)) {
      size_t start = at;
      while (start > from && IsIdentChar(original[start - 1])) start--;
      std::string_view name(original.data() + start, at - start);
      bool accessor = false;
      for (const char* a : kAccessors) accessor = accessor || name == a;
      line.append(original, from, start - from);
      if (accessor) {
        line += "ryn_" + std::string(name) + "(ryn_base, ryn_size, ";
        from = at + record.size();
      } else if (name == "memory_fill") {
        line += "ryn_memory_fill(ryn_base, ryn_size, ";
        from = at + record.size();
      } else if (original.compare(start, both.size(), both) == 0) {
        line += "ryn_memory_copy(ryn_base, ryn_size, ";
        from = start + both.size();
      } else {
        line.append(original, start, at + record.size() - start);
        from = at + record.size();
        continue;
      }
      memory = true;
    }
    line.append(original, from, std::string::npos);
    for (const GlobalField* g : kept) {
      const std::string use = "instance->" + g->field;
      size_t at = line.find(use);
      while (at != std::string::npos && !WholeWordAt(line, at + 10, g->field.size())) at = line.find(use, at + 1);
      if (at == std::string::npos) continue;
      if (at == line.find_first_not_of(' ')) {
        // "instance->G = value;" sets the local, then the record from it.
        std::string value = line.substr(at + use.size() + 3, line.size() - at - use.size() - 4);
        line = line.substr(0, at) + "ryn_" + g->field + " = " + value + "; " + use + " = ryn_" + g->field + ";";
      } else {
        line.replace(at, use.size(), "ryn_" + g->field);
      }
    }
    bool call = line.find("(*") != std::string::npos;
    for (size_t i = 0; i < line.size() && !call; i++) {
      if (line[i] != '(' || i == 0 || !IsIdentChar(line[i - 1])) continue;
      size_t start = i;
      while (start > 0 && IsIdentChar(line[start - 1])) start--;
      call = !LeavesState(std::string_view(line).substr(start, i - start));
    }
    if (call) {
      size_t end = line.find_last_not_of(' ');
      if (end == std::string::npos || line[end] != ';' || line.find_first_of("{}") != std::string::npos) return false;
      if (!field.empty()) {
        line += " ryn_base = instance->" + field + ".data; ryn_size = instance->" + field + ".size;" + size_floor;
      }
      line += reload;
    }
    out.push_back(std::move(line));
  }
  prologue->clear();
  if (!field.empty()) {
    *prologue += "  u8* ryn_base = instance->" + field + ".data; u64 ryn_size = instance->" + field + ".size;" +
                 size_floor + "\n";
  }
  for (const GlobalField* g : kept) *prologue += "  " + g->type + " ryn_" + g->field + " = instance->" + g->field + ";\n";
  if (!memory && kept.empty()) return false;
  *body = std::move(out);
  return true;
}

// Applies KeepStateInLocals to every function of the module in `c`, whose
// instance record `h` declares; the first memory starts at `least` bytes.
std::string KeepStateInLocals(const std::string& c, const std::string& h, uint64_t least) {
  const std::string allocate = "wasm_rt_allocate_memory(&instance->";
  std::string field;
  if (size_t at = c.find(allocate); at != std::string::npos) {
    size_t end = at + allocate.size();
    while (end < c.size() && IsIdentChar(c[end])) end++;
    field = c.substr(at + allocate.size(), end - at - allocate.size());
  }
  // The globals: the record's fields of a number type.
  std::vector<GlobalField> globals;
  const std::string record_start = std::string("typedef struct Z_") + kModuleName + "_instance_t {\n";
  size_t from = h.find(record_start);
  size_t to = from == std::string::npos ? from : h.find("\n}", from);
  if (from != std::string::npos && to != std::string::npos) {
    std::string fields = h.substr(from + record_start.size(), to - from - record_start.size());
    for (size_t start = 0; start < fields.size();) {
      size_t stop = fields.find('\n', start);
      if (stop == std::string::npos) stop = fields.size();
      std::string line = fields.substr(start, stop - start);
      start = stop + 1;
      for (const char* type : {"u32", "u64", "f32", "f64"}) {
        std::string lead = std::string("  ") + type + " ";
        if (line.rfind(lead, 0) != 0 || line.back() != ';') continue;
        std::string name = line.substr(lead.size(), line.size() - lead.size() - 1);
        bool ident = !name.empty();
        for (char ch : name) ident = ident && IsIdentChar(ch);
        if (ident) globals.push_back({name, type});
      }
    }
  }
  const std::string instance = std::string("(Z_") + kModuleName + "_instance_t* instance";
  std::string out;
  out.reserve(c.size() + c.size() / 8);
  std::vector<std::string> body;
  bool in_function = false;
  for (size_t start = 0; start < c.size();) {
    // One line, or a statement the writer wrapped over several: until its
    // parentheses close.
    std::string line;
    int depth = 0;
    do {
      size_t stop = c.find('\n', start);
      if (stop == std::string::npos) stop = c.size();
      if (!line.empty()) line += '\n';
      for (size_t i = start; i < stop; i++) depth += c[i] == '(' ? 1 : c[i] == ')' ? -1 : 0;
      line.append(c, start, stop - start);
      start = stop + 1;
    } while (depth > 0 && start < c.size());
    if (!in_function) {
      out += line;
      out += '\n';
      in_function = line.rfind("static ", 0) == 0 && line.find(instance) != std::string::npos &&
                    line.size() >= 3 && line.compare(line.size() - 3, 3, ") {") == 0;
      body.clear();
      continue;
    }
    if (line != "}") {
      body.push_back(std::move(line));
      continue;
    }
    in_function = false;
    std::vector<std::string> kept = body;
    std::string prologue;
    if (KeepStateInLocals(&kept, field, least, globals, &prologue)) {
      out += prologue;
      body = std::move(kept);
    }
    for (const std::string& b : body) out += b + "\n";
    out += "}\n";
  }
  if (!c.empty() && c.back() != '\n') out.pop_back();
  return out;
}

// The C writer indents each block two columns deeper than the one it is in,
// so a function of nested blocks is as much indentation as code: 990 nested
// ifs are 9 MB of C, nearly all of it leading spaces, past the bound on the
// C text the compiler is given, where the same C with its indentation held
// at a depth is 300 KB. Lines deeper than `columns` are moved out to it; the
// spaces carry no meaning in C, and a line at the left margin or a closing
// brace alone stays where the measure of a function looks for it.
void CapIndentation(std::string* c, size_t columns) {
  size_t write = 0;
  for (size_t read = 0; read < c->size();) {
    size_t spaces = 0;
    while (read + spaces < c->size() && (*c)[read + spaces] == ' ') spaces++;
    size_t skip = spaces > columns ? spaces - columns : 0;
    read += skip;
    size_t stop = c->find('\n', read);
    stop = stop == std::string::npos ? c->size() : stop + 1;
    if (write != read) std::memmove(c->data() + write, c->data() + read, stop - read);
    write += stop - read;
    read = stop;
  }
  c->resize(write);
}
}  // namespace

std::string TranslatorVersion() { return WABT_VERSION_STRING; }

bool TranslateToC(std::string_view bytes, std::string* c_source, std::string* error) {
  // This C writer aborts the whole process on the vector type (v128)
  // wherever it appears, in an instruction, a local, a global or a type no
  // code uses. Read without SIMD, the reader refuses every such place
  // before the writer sees the module; a module refused for that alone is
  // valid, and runs in the interpreter.
  wabt::Features features;
  features.disable_simd();
  wabt::Errors errors;
  wabt::Module module;
  wabt::ReadBinaryOptions options(features, nullptr, /*read_debug_names=*/false,
                                  /*stop_on_first_error=*/true,
                                  /*fail_on_custom_section_error=*/false);
  auto report = [&](const char* what) {
    std::string text;
    for (const auto& e : errors) {
      if (!text.empty()) text += "; ";
      text += e.message;
    }
    *error = text.empty() ? what : text;
    return false;
  };
  if (wabt::Failed(wabt::ReadBinaryIr("module", bytes.data(), bytes.size(), options, &errors, &module))) {
    wabt::Features with_simd;
    wabt::Errors simd_errors;
    wabt::Module simd_module;
    wabt::ReadBinaryOptions simd_options(with_simd, nullptr, /*read_debug_names=*/false,
                                         /*stop_on_first_error=*/true,
                                         /*fail_on_custom_section_error=*/false);
    if (wabt::Succeeded(wabt::ReadBinaryIr("module", bytes.data(), bytes.size(), simd_options, &simd_errors,
                                           &simd_module))) {
      *error = "the module uses vector (SIMD) values, which the C writer cannot take";
      return false;
    }
    return report("invalid module");
  }
  wabt::ValidateOptions validate(features);
  if (wabt::Failed(wabt::ValidateModule(&module, &errors, validate))) return report("invalid module");

  std::string meta;
  std::string stubs;
  // Imports: functions only, each renamed "h"."i<k>" and served by a stub
  // that hands its arguments to the host.
  for (size_t k = 0; k < module.imports.size(); k++) {
    wabt::Import* imp = module.imports[k];
    auto* fi = wabt::dyn_cast<wabt::FuncImport>(imp);
    if (fi == nullptr) {
      *error = "an import other than a function";
      return false;
    }
    const wabt::FuncSignature& sig = fi->func.decl.sig;
    std::string params, results;
    if (!Letters(sig, &params, &results)) {
      *error = "an imported function whose values are not numbers";
      return false;
    }
    meta += "import " + Hex(imp->module_name) + " " + Hex(imp->field_name) + " " + params + " " + results + "\n";
    imp->module_name = "h";
    imp->field_name = "i" + std::to_string(k);

    std::string ret = sig.result_types.empty() ? "void" : CType(sig.result_types[0]);
    std::string decl = ret + " Z_hZ_i" + std::to_string(k) + "(struct Z_h_instance_t* h";
    std::string fill;
    for (size_t p = 0; p < sig.param_types.size(); p++) {
      decl += ", " + CType(sig.param_types[p]) + " p" + std::to_string(p);
      fill += "  a[" + std::to_string(p) + "] = " + ToRaw(sig.param_types[p], "p" + std::to_string(p)) + ";\n";
    }
    stubs += decl + ") {\n  uint64_t a[" + std::to_string(sig.param_types.size() + 1) + "] = {0};\n  uint64_t r[1] = {0};\n" +
             fill + "  int trap = h->call(h->ctx, " + std::to_string(k) +
             ", a, r);\n  if (trap) wasm_rt_trap((wasm_rt_trap_t)trap);\n";
    if (!sig.result_types.empty()) stubs += "  return " + FromRaw(sig.result_types[0], "r[0]") + ";\n";
    stubs += "}\n";
  }

  // Exports, each renamed "e<k>"; a module whose first memory is not
  // exported gets one more export for it, which the host uses alone.
  std::string calls, refs;
  size_t real_exports = module.exports.size();
  bool memory_exported = false;
  for (size_t k = 0; k < real_exports; k++) {
    wabt::Export* exp = module.exports[k];
    std::string name = Hex(exp->name);
    std::string accessor = "Z_mZ_e" + std::to_string(k);
    exp->name = "e" + std::to_string(k);
    switch (exp->kind) {
      case wabt::ExternalKind::Func: {
        wabt::Index index = module.GetFuncIndex(exp->var);
        const wabt::Func* func = module.GetFunc(exp->var);
        std::string params, results;
        if (func == nullptr || !Letters(func->decl.sig, &params, &results)) {
          // Neither the host nor the glue can call it; it stays reachable
          // from other modules' tables only through the module itself.
          meta += "export " + name + " func " + std::to_string(k) + " x x -1\n";
          break;
        }
        long imported = index < module.num_func_imports ? static_cast<long>(index) : -1;
        meta += "export " + name + " func " + std::to_string(k) + " " + params + " " + results + " " +
                std::to_string(imported) + "\n";
        if (imported >= 0) break;
        const wabt::FuncSignature& sig = func->decl.sig;
        std::string call = accessor + "((Z_m_instance_t*)inst";
        for (size_t p = 0; p < sig.param_types.size(); p++) {
          call += ", " + FromRaw(sig.param_types[p], "a[" + std::to_string(p) + "]");
        }
        call += ")";
        calls += "    case " + std::to_string(k) + ": ";
        calls += sig.result_types.empty() ? call + ";" : "r[0] = " + ToRaw(sig.result_types[0], call) + ";";
        calls += " break;\n";
        break;
      }
      case wabt::ExternalKind::Global: {
        const wabt::Global* global = module.GetGlobal(exp->var);
        std::string letter = global ? Letter(global->type) : "";
        meta += "export " + name + " global " + std::to_string(k) + " " + (letter.empty() ? "x" : letter) + " " +
                (global && global->mutable_ ? "1" : "0") + "\n";
        if (!letter.empty()) refs += "    case " + std::to_string(k) + ": return " + accessor + "((Z_m_instance_t*)inst);\n";
        break;
      }
      case wabt::ExternalKind::Memory:
        meta += "export " + name + " memory " + std::to_string(k) + "\n";
        refs += "    case " + std::to_string(k) + ": return " + accessor + "((Z_m_instance_t*)inst);\n";
        if (module.GetMemoryIndex(exp->var) == 0) memory_exported = true;
        break;
      case wabt::ExternalKind::Table:
        meta += "export " + name + " table " + std::to_string(k) + "\n";
        break;
      case wabt::ExternalKind::Tag:
        meta += "export " + name + " tag " + std::to_string(k) + "\n";
        break;
    }
  }
  std::string first_memory = "NULL";
  if (!module.memories.empty()) {
    size_t k = real_exports;
    if (!memory_exported) {
      auto field = std::make_unique<wabt::ExportModuleField>();
      field->export_.name = "e" + std::to_string(k);
      field->export_.kind = wabt::ExternalKind::Memory;
      field->export_.var = wabt::Var(0, wabt::Location());
      module.AppendField(std::move(field));
    } else {
      for (size_t e = 0; e < real_exports; e++) {
        if (module.exports[e]->kind == wabt::ExternalKind::Memory && module.GetMemoryIndex(module.exports[e]->var) == 0) {
          k = e;
          break;
        }
      }
    }
    first_memory = "Z_mZ_e" + std::to_string(k) + "((Z_m_instance_t*)inst)";
    meta += "memory 1\n";
  }
  for (wabt::Memory* memory : module.memories) {
    meta += "pages " + std::to_string(memory->page_limits.initial) + "\n";
    // Growth past what the C runtime can hold fails the WebAssembly way.
    wabt::Limits& limits = memory->page_limits;
    limits.max = limits.has_max ? std::min<uint64_t>(limits.max, kMaxCRuntimePages) : kMaxCRuntimePages;
    limits.has_max = true;
  }
  for (wabt::Table* table : module.tables) {
    meta += "table " + std::to_string(table->elem_limits.initial) + "\n";
    // As in the interpreter, no table grows past the host's limit.
    wabt::Limits& limits = table->elem_limits;
    if (limits.initial <= kMaxTableEntries) {
      limits.max = limits.has_max ? std::min<uint64_t>(limits.max, kMaxTableEntries) : kMaxTableEntries;
      limits.has_max = true;
    }
  }

  if (wabt::Failed(wabt::GenerateNames(&module)) || wabt::Failed(wabt::ApplyNames(&module))) {
    *error = "naming the module's entities failed";
    return false;
  }
  wabt::MemoryStream c_stream, h_stream;
  wabt::WriteCOptions write_options;
  write_options.module_name = kModuleName;
  if (wabt::Failed(wabt::WriteC(&c_stream, &h_stream, kHeaderName, &module, write_options))) {
    *error = "the C writer failed";
    return false;
  }
  const auto& c_data = c_stream.output_buffer().data;
  const auto& h_data = h_stream.output_buffer().data;
  std::string c(c_data.begin(), c_data.end());
  std::string h(h_data.begin(), h_data.end());
  CapIndentation(&c, kIndentationColumns);

  std::string include = std::string("#include \"") + kHeaderName + "\"\n";
  size_t at = c.find(include);
  size_t anchor = c.find(kOverrideAnchor);
  if (at == std::string::npos || anchor == std::string::npos || anchor < at) {
    *error = "the C writer's output has an unknown shape";
    return false;
  }
  // The bulk memory instructions trap with their own codes.
  struct Edit {
    const char* from;
    const char* to;
  } edits[] = {
      {"  RANGE_CHECK(mem, d, n);\n  memset(",
       "  if (UNLIKELY(d + (uint64_t)n > mem->size)) wasm_rt_trap((wasm_rt_trap_t)36);\n  memset("},
      {"  RANGE_CHECK(dest, dest_addr, n);\n  RANGE_CHECK(src, src_addr, n);\n  memmove(",
       "  if (UNLIKELY(dest_addr + (uint64_t)n > dest->size || src_addr + (uint64_t)n > src->size))\n"
       "    wasm_rt_trap((wasm_rt_trap_t)37);\n  memmove("},
      {"    TRAP(OOB);\n  LOAD_DATA((*dest), dest_addr, src + src_addr, n);",
       "    wasm_rt_trap((wasm_rt_trap_t)38);\n  if (UNLIKELY(dest_addr + (uint64_t)n > dest->size)) "
       "wasm_rt_trap((wasm_rt_trap_t)38);\n  load_data(&dest->data[dest_addr], src + src_addr, n);"},
  };
  for (const Edit& e : edits) {
    size_t where = c.find(e.from);
    if (where != std::string::npos) c.replace(where, std::strlen(e.from), e.to);
  }
  // Loads keep their results in registers only so that a load the program
  // ignores still faults against a guard page; every access here is checked
  // explicitly instead, and the barrier stops the compiler from combining
  // and hoisting loads.
  const std::string barrier = "wasm_asm(\"\" ::\"r\"(result));";
  for (size_t where = c.find(barrier); where != std::string::npos; where = c.find(barrier, where)) {
    c.replace(where, barrier.size(), std::string(barrier.size(), ' '));
  }

  // The first memory's initial size, which the host gives it or refuses
  // the module (its size is a 32-bit number of bytes).
  uint64_t least = 0;
  if (!module.memories.empty() && module.memories[0]->page_limits.initial <= kMaxCRuntimePages) {
    least = module.memories[0]->page_limits.initial * 65536;
  }
  c = KeepStateInLocals(c, h, least);

  std::string out;
  out.reserve(c.size() + h.size() + 8192);
  out += c.substr(0, at);
  out += h;
  out += kGlueHead;
  out += c.substr(at + include.size(), anchor - at - include.size());
  out += kOverrides;
  out += c.substr(anchor);
  out += "\n/* ---- glue ---- */\n";
  out += stubs;

  out += "static void ryn_dispatch(void* inst, uint32_t k, const uint64_t* a, uint64_t* r) {\n"
         "  (void)a; (void)r;\n  switch (k) {\n" + calls + "    default: wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);\n  }\n}\n";
  out += "static void* ryn_ref(void* inst, uint32_t k) {\n  (void)inst;\n  switch (k) {\n" + refs +
         "    default: return NULL;\n  }\n}\n";
  out += "static wasm_rt_memory_t* ryn_first_memory(void* inst) { (void)inst; return " + first_memory + "; }\n";
  // Every entry into the guest sets the trap target and the stack floor and
  // puts back those of an entry it is nested in (a call from one module's
  // host function into another instance of the same code).
  out += R"(
#define RYN_ENTER(floor)                                            \
  jmp_buf saved_target;                                             \
  memcpy(saved_target, wasm_rt_jmp_buf, sizeof(jmp_buf));           \
  uint32_t saved_depth = wasm_rt_saved_call_stack_depth;            \
  uint32_t depth = wasm_rt_call_stack_depth;                        \
  uintptr_t saved_floor = ryn_floor;                                \
  ryn_floor = floor;                                                \
  wasm_rt_saved_call_stack_depth = wasm_rt_call_stack_depth;
#define RYN_LEAVE                                                   \
  memcpy(wasm_rt_jmp_buf, saved_target, sizeof(jmp_buf));           \
  wasm_rt_saved_call_stack_depth = saved_depth;                     \
  wasm_rt_call_stack_depth = depth;                                 \
  ryn_floor = saved_floor;
static size_t ryn_instance_size(void) { return sizeof(Z_m_instance_t); }
static void ryn_init(void) {
  wasm_rt_init();
  Z_m_init_module();
}
static int ryn_instantiate(void* inst, struct Z_h_instance_t* host, uintptr_t floor) {
  (void)host;
  RYN_ENTER(floor)
  int trap = setjmp(wasm_rt_jmp_buf);
  if (trap == 0) Z_m_instantiate((Z_m_instance_t*)inst)";
  out += module.imports.empty() ? "" : ", host";
  out += R"();
  RYN_LEAVE
  return trap;
}
static void ryn_free(void* inst) { Z_m_free((Z_m_instance_t*)inst); }
/* The function types registered at load go with the object. */
__attribute__((destructor)) static void ryn_unload(void) { wasm_rt_free(); }
static int ryn_call(void* inst, uint32_t k, const uint64_t* a, uint64_t* r, uintptr_t floor) {
  RYN_ENTER(floor)
  int trap = setjmp(wasm_rt_jmp_buf);
  if (trap == 0) ryn_dispatch(inst, k, a, r);
  RYN_LEAVE
  return trap;
}
static void ryn_last_oob(uint64_t* out) { memcpy(out, ryn_oob, sizeof ryn_oob); }
struct ryn_api {
  int version;
  const char* description;
  size_t (*instance_size)(void);
  void (*init)(void);
  int (*instantiate)(void*, struct Z_h_instance_t*, uintptr_t);
  void (*free)(void*);
  int (*call)(void*, uint32_t, const uint64_t*, uint64_t*, uintptr_t);
  void* (*ref)(void*, uint32_t);
  wasm_rt_memory_t* (*first_memory)(void*);
  void (*last_oob)(uint64_t*);
};
)";
  out += "static const char ryn_description[] =\n";
  for (size_t start = 0; start < meta.size();) {
    size_t end = meta.find('\n', start);
    out += "  \"" + meta.substr(start, end - start) + "\\n\"\n";
    start = end + 1;
  }
  out += "  \"\";\n";
  out += "RYN_API const struct ryn_api* ryn_module_api(void) {\n  static const struct ryn_api api = {" +
         std::to_string(kGlueVersion) +
         ", ryn_description, ryn_instance_size, ryn_init, ryn_instantiate, ryn_free, ryn_call, ryn_ref, "
         "ryn_first_memory, ryn_last_oob};\n  return &api;\n}\n";
  *c_source = std::move(out);
  return true;
}

}  // namespace ryn::runtime::engine
