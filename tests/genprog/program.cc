// Integer widths and the structural checks of a generated program.
#include <map>

#include "program.h"

namespace ryn::genprog {

// Keeps integers of eight types as 64-bit patterns, looks up and joins the parts of a program
// tree, and decides whether such a tree is well formed. WellFormed runs a Checker over globals,
// then functions in order, then probes, stopping at the first failure. Within a function, block
// hands statements to stmt, which sends expressions to expr and conditions to cond; names resolve
// through find and paths through walk. The facts about the current function sit in members that
// function() must set before its body is walked.
int Bits(Int t) {
  switch (t) {
    case Int::I8: case Int::U8: return 8;
    case Int::I16: case Int::U16: return 16;
    case Int::I32: case Int::U32: return 32;
    case Int::I64: case Int::U64: return 64;
  }
  return 64;
}

bool IsSigned(Int t) { return t == Int::I8 || t == Int::I16 || t == Int::I32 || t == Int::I64; }

std::string_view Name(Int t) {
  switch (t) {
    case Int::I8: return "i8";
    case Int::I16: return "i16";
    case Int::I32: return "i32";
    case Int::I64: return "i64";
    case Int::U8: return "u8";
    case Int::U16: return "u16";
    case Int::U32: return "u32";
    case Int::U64: return "u64";
  }
  return "?";
}

// For i8, 0x80 has bit 7 set, so the upper 56 bits are filled and the result reads as -128; for u8
// the same bits stay 128.
uint64_t Wrap(Int t, uint64_t bits) {
  const int n = Bits(t);
  // Leaves early because shifting a 64-bit value by 64 is undefined.
  if (n == 64) return bits;
  const uint64_t low = bits & ((uint64_t{1} << n) - 1);
  if (IsSigned(t) && (low >> (n - 1)) != 0) return low | ~((uint64_t{1} << n) - 1);
  return low;
}

// The lone sign bit is the lowest signed value: for i8, 1 << 7 is 128, which Wrap extends to -128.
uint64_t MinOf(Int t) { return IsSigned(t) ? Wrap(t, uint64_t{1} << (Bits(t) - 1)) : 0; }

// A signed type gives up one bit, so i8 yields (1 << 7) - 1 = 127. Only u64 reaches n == 64, where
// the shift would be undefined.
uint64_t MaxOf(Int t) {
  const int n = Bits(t) - (IsSigned(t) ? 1 : 0);
  return n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

std::string Decimal(Int t, uint64_t v) {
  v = Wrap(t, v);
  if (!IsSigned(t) || static_cast<int64_t>(v) >= 0) return std::to_string(v);
  // Negates in unsigned arithmetic, so the lowest i64 does not overflow: 0 - 2^63 is 2^63 again,
  // printed after the minus sign.
  return "-" + std::to_string(0 - v);
}

// Returns the first match, or null. The pointer goes into the vector, so adding or removing
// functions can leave it dangling.
const Function* Program::Find(std::string_view name) const {
  for (const Function& f : functions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Struct* Program::FindStruct(std::string_view name) const {
  for (const Struct& s : structs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// An array multiplies its lengths by the width of one element: dims {2, 3} of a struct with four
// fields give 24. An unknown struct or a negative length makes the result 0.
size_t Width(const Program& p, const Shape& s) {
  size_t leaf = 1;
  if (!s.strct.empty() && s.kind != Shape::Kind::Int) {
    const Struct* def = p.FindStruct(s.strct);
    leaf = def == nullptr ? 0 : def->fields.size();
  }
  if (s.kind != Shape::Kind::Array) return s.kind == Shape::Kind::Int ? 1 : leaf;
  for (int d : s.dims) leaf *= static_cast<size_t>(d < 0 ? 0 : d);
  return leaf;
}

// A Bin must have both kids before it gets here, since they are read by position. A name, cast or
// call anywhere among the operands makes the answer false.
bool LiteralOnly(const Expr& e) {
  if (e.kind == Expr::Kind::Lit) return true;
  return e.kind == Expr::Kind::Bin && LiteralOnly(e.kids[0]) && LiteralOnly(e.kids[1]);
}

Program Merge(const std::vector<Program>& parts) {
  Program out;
  // front() and back() need at least one part; with none, both seeds stay 0.
  if (parts.empty()) return out;
  out.seed = parts.front().seed;
  out.lastSeed = parts.back().seed;
  // Appending whole parts keeps each part's functions in their order, which the Checker relies on
  // when it lets a call reach only earlier functions or the caller itself.
  for (const Program& part : parts) {
    out.structs.insert(out.structs.end(), part.structs.begin(), part.structs.end());
    out.globals.insert(out.globals.end(), part.globals.begin(), part.globals.end());
    out.functions.insert(out.functions.end(), part.functions.begin(), part.functions.end());
    out.probes.insert(out.probes.end(), part.probes.begin(), part.probes.end());
  }
  return out;
}

namespace {

// Operators a pure function may not use, either in a Bin expression or in a compound Set.
bool LeftToRuntime(BinOp op) {
  return op == BinOp::And || op == BinOp::Or || op == BinOp::Xor || op == BinOp::Shl || op == BinOp::Shr;
}

class Checker {
 public:
  explicit Checker(const Program& p) : p_(p) {}

  bool Check() {
    for (const Global& g : p_.globals) {
      // Values and forms run in parallel, one entry per flattened integer: an array of three
      // structs with two fields needs six of each.
      if (g.values.size() != Width(p_, g.shape) || g.forms.size() != g.values.size()) return false;
    }
    for (size_t i = 0; i < p_.functions.size(); ++i) {
      if (!function(p_.functions[i], i)) return false;
    }
    for (const Probe& probe : p_.probes) {
      const Function* f = p_.Find(probe.fn);
      // A compile-time probe needs a pure function, and no probe may call one that a panic can
      // leave.
      if (f == nullptr || f->params.size() != probe.args.size() || (probe.known && !f->pure) || f->escapes) {
        return false;
      }
    }
    return true;
  }

 private:
  struct Name {
    Shape shape;
    bool counter = false;
    // Stays false for parameters and loop counters, so Set refuses them. A Let turns it on, as
    // does a mutable global seen from a function that is not pure.
    bool settable = false;
    int count = 0;  // a counter's bound
  };
  struct Scope {
    // The transparent std::less<> lets find look up a string_view without building a string.
    std::map<std::string, Name, std::less<>> names;
    // Innermost loops last: true for a for-in loop.
    std::vector<bool> loops;
  };

  bool function(const Function& f, size_t at) {
    fn_ = &f;
    position_ = at;
    catches_ = false;
    // Scanned ahead of the walk because calls and panics in the body consult catches_. Only the
    // outermost statements are looked at, as stmt rejects a Recover nested deeper.
    for (const Stmt& s : f.body) catches_ = catches_ || s.kind == Stmt::Kind::Recover;
    // Catching and escaping exclude each other, and a pure function may do neither.
    if (catches_ && f.escapes) return false;
    if (f.pure && (catches_ || f.escapes)) return false;
    if (!f.resultStruct.empty() && p_.FindStruct(f.resultStruct) == nullptr) return false;
    Scope scope;
    for (const Param& prm : f.params) {
      Name n;
      if (prm.strct.empty()) {
        n.shape.type = prm.type;
      } else {
        if (p_.FindStruct(prm.strct) == nullptr) return false;
        n.shape.kind = Shape::Kind::Struct;
        n.shape.strct = prm.strct;
      }
      scope.names[prm.name] = n;
    }
    // The last outermost statement must be a Return, even if every branch before it already
    // returns.
    if (f.body.empty() || f.body.back().kind != Stmt::Kind::Return) return false;
    top_ = true;
    return block(f.body, scope);
  }

  // Locals and parameters win over globals. A pure function gets null for a mutable global, as if
  // it were not declared. A global's result points at global_, which the next global lookup
  // overwrites, so callers must be done with it by then.
  const Name* find(const Scope& s, std::string_view name) {
    if (auto it = s.names.find(name); it != s.names.end()) return &it->second;
    for (const Global& g : p_.globals) {
      if (g.name == name && !(fn_->pure && g.mutable_)) {
        global_ = Name{g.shape, false, g.mutable_ && !fn_->pure, 0};
        return &global_;
      }
    }
    return nullptr;
  }

  // The shape a path leads to from a shape, or false.
  bool walk(const Scope& sc, const Shape& from, const std::vector<Step>& path, Shape* out) {
    // The copy matters: `from` may lie inside global_, which a lookup for a later step can
    // overwrite.
    Shape s = from;
    // Counts the lengths of the current array already indexed; the shape changes to the element's
    // only once all of them are used.
    size_t dim = 0;
    for (const Step& step : path) {
      if (step.field) {
        if (s.kind != Shape::Kind::Struct) return false;
        const Struct* def = p_.FindStruct(s.strct);
        if (def == nullptr || step.index < 0 || static_cast<size_t>(step.index) >= def->fields.size()) return false;
        Shape leaf;
        leaf.type = def->fields[static_cast<size_t>(step.index)];
        s = leaf;
        continue;
      }
      if (s.kind != Shape::Kind::Array || dim >= s.dims.size()) return false;
      const int length = s.dims[dim];
      if (!step.dyn.empty()) {
        // A run-time index must record the array's real length, and it may not be made of literals
        // alone, which have no type of their own.
        if (fn_->pure || step.length != length || step.dyn.size() != 1 || LiteralOnly(step.dyn[0]) ||
            !expr(step.dyn[0], sc)) {
          return false;
        }
      } else if (!step.loop.empty()) {
        const Name* c = find(sc, step.loop);
        // The counter stays below its bound, so a bound up to the length is enough: a count of 3
        // fits a length of 3, a count of 4 does not.
        if (c == nullptr || !c->counter || c->count > length) return false;
      } else if (step.index < 0 || step.index >= length) {
        return false;
      }
      ++dim;
      if (dim == s.dims.size()) {
        Shape elem;
        if (s.strct.empty()) {
          elem.type = s.type;
        } else {
          elem.kind = Shape::Kind::Struct;
          elem.strct = s.strct;
        }
        s = elem;
        dim = 0;
      }
    }
    // Refuses a path that stops partway through an array: one index into dims {2, 3} leaves dim at
    // 1. An empty path passes with the whole shape, and typed then turns an array away.
    if (dim != 0) return false;
    *out = s;
    return true;
  }

  // The expression has the type it says: an integer, or a struct.
  bool typed(const Shape& s, const Expr& e) {
    if (e.IsStruct()) return s.kind == Shape::Kind::Struct && s.strct == e.strct;
    return s.kind == Shape::Kind::Int && s.type == e.type;
  }

  // Checks an expression against its own stated type; whether that type suits the place it stands
  // in is for the caller to test, mostly through typed.
  bool expr(const Expr& e, const Scope& s) {
    switch (e.kind) {
      case Expr::Kind::Lit:
        return !e.IsStruct();
      case Expr::Kind::Var:
      case Expr::Kind::Place: {
        const Name* n = find(s, e.name);
        Shape at;
        // A counter is refused here, since it has its own Loop kind.
        return n != nullptr && !n->counter && walk(s, n->shape, e.path, &at) && typed(at, e);
      }
      case Expr::Kind::Loop: {
        const Name* n = find(s, e.name);
        // Reading a counter at another type takes a cast, which pure functions may not contain.
        return n != nullptr && n->counter && (e.type == Int::I32 || !fn_->pure);
      }
      case Expr::Kind::Bin:
        if (fn_->pure && LeftToRuntime(e.op)) return false;
        return !e.IsStruct() && e.kids.size() == 2 && e.kids[0].type == e.type && e.kids[1].type == e.type &&
               !e.kids[0].IsStruct() && !e.kids[1].IsStruct() && expr(e.kids[0], s) && expr(e.kids[1], s);
      case Expr::Kind::Cast:
        // A conversion would give a literal operand its own type.
        return !fn_->pure && e.kids.size() == 1 && !e.kids[0].IsStruct() && !LiteralOnly(e.kids[0]) &&
               expr(e.kids[0], s);
      case Expr::Kind::Call: {
        const Function* f = nullptr;
        // An earlier function, or the function itself: the evaluator
        // refuses a recursion that does not end.
        for (size_t i = 0; i <= position_ && i < p_.functions.size(); ++i) {
          if (p_.functions[i].name == e.name) f = &p_.functions[i];
        }
        if (f == nullptr || f->resultStruct != e.strct || (e.strct.empty() && f->result != e.type) ||
            f->params.size() != e.kids.size()) {
          return false;
        }
        if (fn_->pure && !f->pure) return false;
        // A panic leaving the callee must be caught here or be allowed to leave this function too.
        if (f->escapes && !(catches_ || fn_->escapes)) return false;
        for (size_t i = 0; i < e.kids.size(); ++i) {
          const Param& prm = f->params[i];
          if (e.kids[i].strct != prm.strct || (prm.strct.empty() && e.kids[i].type != prm.type)) return false;
          if (!expr(e.kids[i], s)) return false;
        }
        return true;
      }
      case Expr::Kind::StructLit: {
        const Struct* def = p_.FindStruct(e.strct);
        // A struct literal cannot stand in a condition.
        if (inCond_ || def == nullptr || def->fields.size() != e.kids.size()) return false;
        for (size_t i = 0; i < e.kids.size(); ++i) {
          if (e.kids[i].IsStruct() || e.kids[i].type != def->fields[i] || !expr(e.kids[i], s)) return false;
        }
        return true;
      }
    }
    return false;
  }

  bool cond(const Cond& c, const Scope& s) {
    if (c.kind == Cond::Kind::Cmp) {
      // Two operands of literals alone are compared as i32.
      if (c.operands.size() != 2 || c.operands[0].type != c.operands[1].type) return false;
      if (c.operands[0].IsStruct() || c.operands[1].IsStruct()) return false;
      if (LiteralOnly(c.operands[0]) && LiteralOnly(c.operands[1]) && c.operands[0].type != Int::I32) return false;
      // Stays set through the nested expr calls, so a struct literal is refused even as a call
      // argument inside the comparison. The result waits in `ok` so that the flag is cleared on
      // failure as well.
      inCond_ = true;
      bool ok = expr(c.operands[0], s) && expr(c.operands[1], s);
      inCond_ = false;
      return ok;
    }
    if (c.kids.size() != (c.kind == Cond::Kind::Not ? 1u : 2u)) return false;
    for (const Cond& k : c.kids) {
      if (!cond(k, s)) return false;
    }
    return true;
  }

  // Takes the scope by value: names declared in the block are seen by its later statements and
  // vanish when it ends.
  bool block(const std::vector<Stmt>& stmts, Scope s) {
    const bool top = top_;
    for (const Stmt& st : stmts) {
      // stmt clears top_, so it is set again for each statement of the same block.
      top_ = top;
      if (!stmt(st, s)) return false;
    }
    top_ = top;
    return true;
  }

  // Takes the scope by reference so that a Let reaches the statements after it. Clearing top_
  // first makes nested blocks count as not outermost, while `top` keeps the answer for Defer and
  // Recover.
  bool stmt(const Stmt& st, Scope& s) {
    const bool top = top_;
    top_ = false;
    if (st.kind != Stmt::Kind::Recover) {
      // Runs before a Let adds its name, so an initializer cannot read the variable it declares.
      for (const Expr& e : st.exprs) {
        if (!expr(e, s)) return false;
      }
    }
    switch (st.kind) {
      case Stmt::Kind::Let: {
        // No Let may reuse a name that find can already see, whether local, parameter or global.
        if (find(s, st.name) != nullptr) return false;
        if (st.shape.kind == Shape::Kind::Array) {
          if (st.shape.dims.empty() || st.shape.dims.size() > 2) return false;
          if (!st.shape.strct.empty() && p_.FindStruct(st.shape.strct) == nullptr) return false;
          Shape elem;
          elem.type = st.shape.type;
          if (!st.shape.strct.empty()) {
            elem.kind = Shape::Kind::Struct;
            elem.strct = st.shape.strct;
          }
          // Counts elements, not integers as Width does: two structs of three fields take two
          // expressions here. An array may also come with no expressions at all.
          size_t n = static_cast<size_t>(st.shape.dims[0]) * (st.shape.dims.size() > 1 ? st.shape.dims[1] : 1);
          if (!st.exprs.empty() && st.exprs.size() != n) return false;
          for (const Expr& e : st.exprs) {
            if (!typed(elem, e)) return false;
          }
        } else if (st.exprs.size() != 1 || !typed(st.shape, st.exprs[0])) {
          return false;
        }
        s.names[st.name] = Name{st.shape, false, true, 0};
        return true;
      }
      case Stmt::Kind::Set: {
        const Name* n = find(s, st.name);
        Shape at;
        // `settable` is tested before walk, whose own lookups may overwrite the entry behind n.
        if (n == nullptr || !n->settable || st.exprs.size() != 1 || !walk(s, n->shape, st.path, &at) ||
            !typed(at, st.exprs[0])) {
          return false;
        }
        for (const Step& step : st.path) {
          if (st.compound && !step.dyn.empty()) return false;
        }
        return !st.compound || (!st.exprs[0].IsStruct() && !(fn_->pure && LeftToRuntime(st.op)) &&
                                st.op != BinOp::Div && st.op != BinOp::Rem);
      }
      case Stmt::Kind::If:
        return st.cond.size() == 1 && cond(st.cond[0], s) && block(st.body, s) && block(st.orElse, s);
      case Stmt::Kind::For:
      case Stmt::Kind::While: {
        if (find(s, st.name) != nullptr || st.count < 0) return false;
        // The counter goes into a copy, so it is unknown after the loop. Its bound is kept for
        // walk to compare with array lengths.
        Scope inner = s;
        inner.names[st.name] = Name{Shape{}, true, false, st.count};
        inner.loops.push_back(st.kind == Stmt::Kind::For);
        return block(st.body, inner);
      }
      case Stmt::Kind::Break:
        return !s.loops.empty();
      case Stmt::Kind::Continue:
        // A while loop counts at the end of its body: continuing would skip it.
        return !s.loops.empty() && s.loops.back();
      case Stmt::Kind::Print:
        // A lone literal may be printed, but not arithmetic on literals alone, such as 1 + 2.
        return !fn_->pure && st.exprs.size() == 1 && !st.exprs[0].IsStruct() &&
               (st.exprs[0].kind == Expr::Kind::Lit || !LiteralOnly(st.exprs[0]));
      case Stmt::Kind::Return: {
        if (st.exprs.size() != 1) return false;
        Shape want;
        want.type = fn_->result;
        if (!fn_->resultStruct.empty()) {
          want.kind = Shape::Kind::Struct;
          want.strct = fn_->resultStruct;
        }
        return typed(want, st.exprs[0]);
      }
      case Stmt::Kind::Panic:
        return catches_ || fn_->escapes;
      case Stmt::Kind::Defer: {
        // Deferred bodies write and print; they neither jump nor call.
        if (!top || fn_->pure) return false;
        // Copied at this point, so the deferred body sees only the names declared before the
        // defer.
        Scope inner = s;
        inner.loops.clear();
        for (const Stmt& b : st.body) {
          if (b.kind != Stmt::Kind::Set && b.kind != Stmt::Kind::Print) return false;
          if (Calls(b.exprs)) return false;
        }
        return block(st.body, inner);
      }
      case Stmt::Kind::Recover: {
        // The extra expression is the fallback: two texts need three expressions. They are checked
        // against the names known at this statement, so later locals cannot be used.
        if (!top || st.exprs.size() != st.texts.size() + 1 || Calls(st.exprs)) return false;
        Shape want;
        want.type = fn_->result;
        if (!fn_->resultStruct.empty()) {
          want.kind = Shape::Kind::Struct;
          want.strct = fn_->resultStruct;
        }
        for (const Expr& e : st.exprs) {
          if (!expr(e, s) || !typed(want, e)) return false;
        }
        return true;
      }
    }
    return false;
  }

  // Looks through operands and also through run-time indices in paths, where a call could
  // otherwise hide inside an element access.
  static bool Calls(const std::vector<Expr>& es) {
    for (const Expr& e : es) {
      if (e.kind == Expr::Kind::Call || Calls(e.kids)) return true;
      for (const Step& step : e.path) {
        if (Calls(step.dyn)) return true;
      }
    }
    return false;
  }

  const genprog::Program& p_;
  const Function* fn_ = nullptr;
  size_t position_ = 0;
  bool catches_ = false;
  // True only for the outermost statements of a function body.
  bool top_ = false;
  bool inCond_ = false;
  // Backing storage for the pointer find returns for a global; it holds one entry at a time.
  Name global_;
};

}  // namespace

// Each call builds a new Checker, so no state carries over from one program to the next.
bool WellFormed(const Program& p) { return Checker(p).Check(); }

}  // namespace ryn::genprog
