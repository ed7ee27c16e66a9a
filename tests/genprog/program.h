// The tree of a generated program: integer-typed functions over every
// width, with structs passed and returned by value, arrays of integers, of
// structs and of arrays, module globals of every kind, loops, defers,
// panics caught by `recover`, printing, bounded recursion, and the probes of `main` that call
// each function once at compile time (`known`) and once with run-time
// values. The generator builds it, the renderer writes it as Ryn source,
// the evaluator runs it on its own, and the shrinker cuts it down while a
// mismatch persists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ryn::genprog {

enum class Int : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64 };
inline constexpr Int kInts[] = {Int::I8, Int::I16, Int::I32, Int::I64, Int::U8, Int::U16, Int::U32, Int::U64};

int Bits(Int t);
bool IsSigned(Int t);
std::string_view Name(Int t);
// A number reduced to the type's width: sign-extended to 64 bits for a
// signed type, zero-extended for an unsigned one, so that two values of one
// type are equal exactly when their canonical forms are.
uint64_t Wrap(Int t, uint64_t bits);
uint64_t MinOf(Int t);
uint64_t MaxOf(Int t);
// The decimal text of a canonical value.
std::string Decimal(Int t, uint64_t v);

enum class BinOp : uint8_t { Add, Sub, Mul, Div, Rem, And, Or, Xor, Shl, Shr };
enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// What a name holds: an integer, a struct, or an array (of integers, of
// structs, or of arrays of integers: `dims` has two lengths).
struct Shape {
  enum class Kind : uint8_t { Int, Struct, Array };
  Kind kind = Kind::Int;
  Int type = Int::I32;     // an integer, or the integer elements of an array
  std::string strct;       // a struct, or the struct elements of an array
  std::vector<int> dims;   // an array's lengths, outermost first

  bool IsInt() const { return kind == Kind::Int; }
};

struct Expr;

// One step below a named value: a field, or an element at a constant
// position, at a loop counter that stays below the length, or at a
// run-time value reduced below the length (`dyn`, one expression).
struct Step {
  bool field = false;
  int index = 0;
  std::string loop;
  std::vector<Expr> dyn;
  int length = 0;
};

// An expression: an integer of `type`, or a struct value when `strct` is set.
struct Expr {
  enum class Kind : uint8_t {
    Lit,        // value
    Var,        // name: a local, a parameter or a global
    Loop,       // name: a for-in counter (i32), read at `type` through a cast
    Bin,        // op, kids[0] and kids[1], both of `type`; a shift's count is
                // masked below the width, a division is guarded
    Cast,       // kids[0], of another type
    Call,       // name: the function, kids: its arguments
    Place,      // name, path: a field or element below a local or global
    StructLit,  // strct, kids: one per field
  };
  Kind kind = Kind::Lit;
  Int type = Int::I32;
  std::string strct;
  uint64_t value = 0;
  BinOp op = BinOp::Add;
  std::string name;
  std::vector<Step> path;
  std::vector<Expr> kids;

  bool IsStruct() const { return !strct.empty(); }
};

// A condition: a comparison of two integers, or a combination of conditions.
struct Cond {
  enum class Kind : uint8_t { Cmp, And, Or, Not };
  Kind kind = Kind::Cmp;
  CmpOp op = CmpOp::Eq;
  std::vector<Expr> operands;
  std::vector<Cond> kids;
};

struct Stmt {
  enum class Kind : uint8_t {
    Let,       // name, shape, exprs[0] (an integer or a struct value), or
               // for an array exprs: the elements, flattened
    Set,       // name, path, exprs[0]; compound: `name path op= exprs[0]`
    If,        // cond, body, orElse
    For,       // name: counter, count: 0..count, body
    While,     // name: counter, count: the counter runs to it, body
    Break,
    Continue,
    Print,     // exprs[0]
    Return,    // exprs[0]
    Panic,     // text
    Defer,     // body: run when the function leaves
    Recover,   // name: the reason; texts and exprs: the value returned for
               // each reason, exprs.back() for any other
  };
  Kind kind = Kind::Set;
  std::string name;
  std::vector<Step> path;
  Shape shape;
  bool compound = false;
  BinOp op = BinOp::Add;
  int count = 0;
  std::vector<Expr> exprs;
  std::vector<std::string> texts;
  std::vector<Cond> cond;  // at most one
  std::vector<Stmt> body;
  std::vector<Stmt> orElse;
};

struct Param {
  std::string name;
  Int type = Int::I32;
  std::string strct;
};

struct Function {
  std::string name;
  std::vector<Param> params;
  Int result = Int::I32;
  std::string resultStruct;
  // Evaluable at compile time: no printing, no mutable globals and none of
  // the operators the compile-time evaluator leaves to run time.
  bool pure = false;
  // A panic may leave it: only a function that catches may call it, and
  // `main` does not probe it.
  bool escapes = false;
  std::vector<Stmt> body;
};

struct Struct {
  std::string name;
  std::vector<Int> fields;
};

// How a global's integer literal is written: the value is the same.
enum class Form : uint8_t { Decimal, Hex, LeadingZero, Underscore, Binary, Octal };

struct Global {
  std::string name;
  Shape shape;
  std::vector<uint64_t> values;  // flattened
  std::vector<Form> forms;       // one per value
  bool mutable_ = false;
};

// One probe of `main`: the function called with these arguments (one list
// of field values per parameter), at compile time or at run time.
struct Probe {
  std::string fn;
  std::vector<std::vector<uint64_t>> args;
  bool known = false;
};

// Constructs the generator may leave out, for targets where they are known
// to fail until a fix lands.
struct Knobs {
  bool arrayGlobals = true;
  bool structGlobals = true;
  bool aggregateStores = true;  // stores into elements and fields of array elements
  bool recover = true;
  // Global literals written other than in plain decimal, and unsigned
  // 64-bit values above the largest signed one.
  bool globalLiterals = true;
  // Arrays in compile-time calls: zeroed array literals and elements of
  // array globals.
  bool knownArrays = true;
  // A comparison of a value with itself (x86-64 release's peephole).
  bool selfCompare = true;
  // A one-field struct whose field is a narrow signed integer (arm64).
  bool narrowOneField = true;
  // Functions that call themselves, to a depth bounded by an extra
  // parameter reduced below a small bound.
  bool recursion = true;
};

struct Program {
  // The seeds it was made from: one, or a run of them merged.
  uint64_t seed = 0;
  uint64_t lastSeed = 0;
  std::vector<Struct> structs;
  std::vector<Global> globals;
  std::vector<Function> functions;
  std::vector<Probe> probes;

  const Function* Find(std::string_view name) const;
  const Struct* FindStruct(std::string_view name) const;
};

// The number of integers a shape holds, flattened.
size_t Width(const Program& p, const Shape& s);

// An expression made of literals alone: the compiler types it by the place
// it stands in, so it may only stand where that place names its type.
bool LiteralOnly(const Expr& e);

// Builds the program of a seed; equal seeds give equal programs on every
// machine.
Program Generate(uint64_t seed, const Knobs& knobs = {});
// The programs of several seeds in one: their top-level names differ.
Program Merge(const std::vector<Program>& parts);
// The Ryn source of a program.
std::string Render(const Program& p);

// What the program prints, computed without the compiler; `known` lines
// and run-time lines are the same values.
struct Outcome {
  std::vector<std::string> lines;
  // Set when the program does something the generator promised it would
  // not (a step budget exceeded, a name without a value): a fault of the
  // generator or the shrinker, not of the compiler.
  std::string fault;
};
Outcome Evaluate(const Program& p);

// The structural checks every program must pass before it is rendered:
// names are declared before use, breaks sit in loops. The shrinker drops
// candidates that fail them.
bool WellFormed(const Program& p);

}  // namespace ryn::genprog
