// Integer widths and the structural checks of a generated program.
#include <map>

#include "program.h"

namespace ryn::genprog {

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

uint64_t Wrap(Int t, uint64_t bits) {
  const int n = Bits(t);
  if (n == 64) return bits;
  const uint64_t low = bits & ((uint64_t{1} << n) - 1);
  if (IsSigned(t) && (low >> (n - 1)) != 0) return low | ~((uint64_t{1} << n) - 1);
  return low;
}

uint64_t MinOf(Int t) { return IsSigned(t) ? Wrap(t, uint64_t{1} << (Bits(t) - 1)) : 0; }

uint64_t MaxOf(Int t) {
  const int n = Bits(t) - (IsSigned(t) ? 1 : 0);
  return n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

std::string Decimal(Int t, uint64_t v) {
  v = Wrap(t, v);
  if (!IsSigned(t) || static_cast<int64_t>(v) >= 0) return std::to_string(v);
  return "-" + std::to_string(0 - v);
}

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

bool LiteralOnly(const Expr& e) {
  if (e.kind == Expr::Kind::Lit) return true;
  return e.kind == Expr::Kind::Bin && LiteralOnly(e.kids[0]) && LiteralOnly(e.kids[1]);
}

namespace {

void ShiftStructs(std::vector<Stmt>& stmts, int offset) {
  for (Stmt& s : stmts) {
    if (s.kind == Stmt::Kind::LetStruct) s.index += offset;
    ShiftStructs(s.body, offset);
    ShiftStructs(s.orElse, offset);
  }
}

}  // namespace

Program Merge(const std::vector<Program>& parts) {
  Program out;
  if (parts.empty()) return out;
  out.seed = parts.front().seed;
  out.lastSeed = parts.back().seed;
  for (const Program& part : parts) {
    const int offset = static_cast<int>(out.structs.size());
    out.structs.insert(out.structs.end(), part.structs.begin(), part.structs.end());
    out.globals.insert(out.globals.end(), part.globals.begin(), part.globals.end());
    for (Function f : part.functions) {
      ShiftStructs(f.body, offset);
      out.functions.push_back(std::move(f));
    }
    out.probes.insert(out.probes.end(), part.probes.begin(), part.probes.end());
  }
  return out;
}

namespace {

bool LeftToRuntime(BinOp op) {
  return op == BinOp::And || op == BinOp::Or || op == BinOp::Xor || op == BinOp::Shl || op == BinOp::Shr;
}

class Checker {
 public:
  explicit Checker(const Program& p) : p_(p) {}

  bool Check() {
    for (size_t i = 0; i < p_.functions.size(); ++i) {
      if (!function(p_.functions[i], i)) return false;
    }
    for (const Probe& probe : p_.probes) {
      const Function* f = p_.Find(probe.fn);
      if (f == nullptr || f->params.size() != probe.args.size() || (probe.known && !f->pure)) return false;
    }
    return true;
  }

 private:
  struct Name {
    enum class Kind { Int, Struct, Array, Counter } kind;
    Int type = Int::I32;
    std::string of;  // the struct
    int count = 0;   // an array's length, a counter's bound
  };
  struct Scope {
    std::map<std::string, Name, std::less<>> names;
    // Innermost loops last: true for a for-in loop.
    std::vector<bool> loops;
  };

  bool function(const Function& f, size_t at) {
    fn_ = &f;
    position_ = at;
    Scope scope;
    for (const Param& prm : f.params) scope.names[prm.name] = Name{Name::Kind::Int, prm.type, "", 0};
    if (f.body.empty() || f.body.back().kind != Stmt::Kind::Return) return false;
    return block(f.body, scope);
  }

  const Name* find(const Scope& s, std::string_view name) {
    if (auto it = s.names.find(name); it != s.names.end()) return &it->second;
    for (const Global& g : p_.globals) {
      if (g.name == name && !(fn_->pure && g.mutable_)) {
        global_ = Name{Name::Kind::Int, g.type, "", 0};
        return &global_;
      }
    }
    return nullptr;
  }

  bool position(const Scope& s, const std::string& loop, int index, int length) {
    if (loop.empty()) return index >= 0 && index < length;
    const Name* c = find(s, loop);
    return c != nullptr && c->kind == Name::Kind::Counter && c->count <= length;
  }

  bool expr(const Expr& e, const Scope& s) {
    switch (e.kind) {
      case Expr::Kind::Lit:
        return true;
      case Expr::Kind::Var: {
        const Name* n = find(s, e.name);
        return n != nullptr && n->kind == Name::Kind::Int && n->type == e.type;
      }
      case Expr::Kind::Loop: {
        const Name* n = find(s, e.name);
        return n != nullptr && n->kind == Name::Kind::Counter && (e.type == Int::I32 || !fn_->pure);
      }
      case Expr::Kind::Bin:
        if (fn_->pure && LeftToRuntime(e.op)) return false;
        return e.kids.size() == 2 && e.kids[0].type == e.type && e.kids[1].type == e.type && expr(e.kids[0], s) &&
               expr(e.kids[1], s);
      case Expr::Kind::Cast:
        // A conversion would give a literal operand its own type.
        return !fn_->pure && e.kids.size() == 1 && !LiteralOnly(e.kids[0]) && expr(e.kids[0], s);
      case Expr::Kind::Call: {
        const Function* f = nullptr;
        for (size_t i = 0; i < position_; ++i) {
          if (p_.functions[i].name == e.name) f = &p_.functions[i];
        }
        if (f == nullptr || f->result != e.type || f->params.size() != e.kids.size()) return false;
        if (fn_->pure && !f->pure) return false;
        for (size_t i = 0; i < e.kids.size(); ++i) {
          if (e.kids[i].type != f->params[i].type || !expr(e.kids[i], s)) return false;
        }
        return true;
      }
      case Expr::Kind::Field: {
        const Name* n = find(s, e.name);
        if (n == nullptr || n->kind != Name::Kind::Struct) return false;
        const Struct* st = p_.FindStruct(n->of);
        return st != nullptr && e.index >= 0 && static_cast<size_t>(e.index) < st->fields.size() &&
               st->fields[static_cast<size_t>(e.index)] == e.type;
      }
      case Expr::Kind::Elem: {
        const Name* n = find(s, e.name);
        return n != nullptr && n->kind == Name::Kind::Array && n->type == e.type &&
               position(s, e.loop, e.index, n->count);
      }
    }
    return false;
  }

  bool cond(const Cond& c, const Scope& s) {
    if (c.kind == Cond::Kind::Cmp) {
      // Two operands of literals alone are compared as i32.
      if (c.operands.size() != 2 || c.operands[0].type != c.operands[1].type) return false;
      if (LiteralOnly(c.operands[0]) && LiteralOnly(c.operands[1]) && c.operands[0].type != Int::I32) return false;
      return expr(c.operands[0], s) && expr(c.operands[1], s);
    }
    if (c.kids.size() != (c.kind == Cond::Kind::Not ? 1u : 2u)) return false;
    for (const Cond& k : c.kids) {
      if (!cond(k, s)) return false;
    }
    return true;
  }

  bool block(const std::vector<Stmt>& stmts, Scope s) {
    for (const Stmt& st : stmts) {
      if (!stmt(st, s)) return false;
    }
    return true;
  }

  bool stmt(const Stmt& st, Scope& s) {
    for (const Expr& e : st.exprs) {
      if (!expr(e, s)) return false;
    }
    switch (st.kind) {
      case Stmt::Kind::Let:
        if (st.exprs.size() != 1 || st.exprs[0].type != st.type || find(s, st.name) != nullptr) return false;
        s.names[st.name] = Name{Name::Kind::Int, st.type, "", 0};
        return true;
      case Stmt::Kind::LetStruct: {
        if (st.index < 0 || static_cast<size_t>(st.index) >= p_.structs.size()) return false;
        const Struct& def = p_.structs[static_cast<size_t>(st.index)];
        if (st.exprs.size() != def.fields.size() || find(s, st.name) != nullptr) return false;
        for (size_t i = 0; i < def.fields.size(); ++i) {
          if (st.exprs[i].type != def.fields[i]) return false;
        }
        s.names[st.name] = Name{Name::Kind::Struct, Int::I32, def.name, 0};
        return true;
      }
      case Stmt::Kind::LetArray:
        if (st.exprs.empty() || find(s, st.name) != nullptr) return false;
        for (const Expr& e : st.exprs) {
          if (e.type != st.type) return false;
        }
        s.names[st.name] = Name{Name::Kind::Array, st.type, "", static_cast<int>(st.exprs.size())};
        return true;
      case Stmt::Kind::Set: {
        auto it = s.names.find(st.name);
        return it != s.names.end() && it->second.kind == Name::Kind::Int && it->second.type == st.exprs[0].type;
      }
      case Stmt::Kind::SetGlobal: {
        if (fn_->pure) return false;
        for (const Global& g : p_.globals) {
          if (g.name == st.name) return g.mutable_ && g.type == st.exprs[0].type;
        }
        return false;
      }
      case Stmt::Kind::SetField: {
        Expr read;
        read.kind = Expr::Kind::Field;
        read.name = st.name;
        read.index = st.index;
        read.type = st.exprs[0].type;
        return expr(read, s);
      }
      case Stmt::Kind::SetElem: {
        Expr read;
        read.kind = Expr::Kind::Elem;
        read.name = st.name;
        read.index = st.index;
        read.loop = st.loop;
        read.type = st.exprs[0].type;
        return expr(read, s);
      }
      case Stmt::Kind::If:
        return st.cond.size() == 1 && cond(st.cond[0], s) && block(st.body, s) && block(st.orElse, s);
      case Stmt::Kind::For:
      case Stmt::Kind::While: {
        if (find(s, st.name) != nullptr || st.count < 0) return false;
        Scope inner = s;
        inner.names[st.name] = Name{Name::Kind::Counter, Int::I32, "", st.count};
        inner.loops.push_back(st.kind == Stmt::Kind::For);
        return block(st.body, inner);
      }
      case Stmt::Kind::Break:
        return !s.loops.empty();
      case Stmt::Kind::Continue:
        // A while loop counts at the end of its body: continuing would skip it.
        return !s.loops.empty() && s.loops.back();
      case Stmt::Kind::Print:
        return !fn_->pure && st.exprs.size() == 1 &&
               (st.exprs[0].kind == Expr::Kind::Lit || !LiteralOnly(st.exprs[0]));
      case Stmt::Kind::Return:
        return st.exprs.size() == 1 && st.exprs[0].type == fn_->result;
    }
    return false;
  }

  const genprog::Program& p_;
  const Function* fn_ = nullptr;
  size_t position_ = 0;
  Name global_;
};

}  // namespace

bool WellFormed(const Program& p) { return Checker(p).Check(); }

}  // namespace ryn::genprog
