// The seeded generator. Every program it makes is well defined: integer
// arithmetic wraps, shift counts are masked below the width, a division
// goes through a guard, positions stay inside their arrays, loops are
// bounded, and calls only go to functions declared earlier, so that the
// evaluator and the compiler must agree on every line it prints.
#include <algorithm>

#include "program.h"

namespace ryn::genprog {

namespace {

// splitmix64: the same numbers on every machine and library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n).
  int Below(int n) { return n <= 1 ? 0 : static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  bool Chance(int percent) { return Below(100) < percent; }
  Int Type() { return kInts[Below(8)]; }

 private:
  uint64_t state_;
};

// What one function may spend, counted in statements and calls times the
// trips of the loops around them; the compile-time evaluator runs every
// known call, so this keeps it quick.
constexpr int64_t kCostBudget = 2000;

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) { p_.seed = seed; }

  Program Run() {
    int structs = rng_.Below(3);
    for (int i = 0; i < structs; ++i) {
      Struct s{"S" + std::to_string(i) + suffix(), {}};
      int fields = 1 + rng_.Below(3);
      for (int f = 0; f < fields; ++f) s.fields.push_back(rng_.Type());
      p_.structs.push_back(std::move(s));
    }
    int globals = rng_.Below(5);
    for (int i = 0; i < globals; ++i) {
      Int t = rng_.Type();
      p_.globals.push_back(Global{"g" + std::to_string(i) + suffix(), t, literal(t), rng_.Chance(40)});
    }
    int functions = 3 + rng_.Below(5);
    for (int i = 0; i < functions; ++i) function(i);
    for (size_t i = 0; i < p_.functions.size(); ++i) {
      const Function& f = p_.functions[i];
      for (int round = 0; round < 1 + rng_.Below(2); ++round) {
        Probe probe{f.name, {}, false};
        for (const Param& prm : f.params) probe.args.push_back(literal(prm.type));
        if (f.pure) {
          probe.known = true;
          p_.probes.push_back(probe);
          probe.known = false;
        }
        p_.probes.push_back(probe);
      }
    }
    return std::move(p_);
  }

 private:
  struct Local {
    enum class Kind { Int, Param, Struct, Array, Counter } kind;
    std::string name;
    Int type = Int::I32;
    int of = 0;     // the struct
    int count = 0;  // an array's length, a counter's bound
  };

  uint64_t literal(Int t) {
    switch (rng_.Below(10)) {
      case 0: return 0;
      case 1: return 1;
      case 2: return Wrap(t, ~uint64_t{0});
      case 3: return MinOf(t);
      case 4: return MaxOf(t);
      case 5: return Wrap(t, MinOf(t) + 1);
      case 6: return Wrap(t, MaxOf(t) - 1);
      case 7: return Wrap(t, static_cast<uint64_t>(rng_.Below(200)));
      case 8: return Wrap(t, 0 - static_cast<uint64_t>(rng_.Below(200)));
      default: return Wrap(t, rng_.Next());
    }
  }

  // Top-level names carry the seed, so that the programs of several seeds
  // can share one source file.
  std::string suffix() const { return "_" + std::to_string(p_.seed); }

  // Conversions are left to run time: a known call does not evaluate them.
  bool converts() const { return !fn_->pure; }

  bool spend(int64_t units) {
    int64_t cost = units * trips_;
    if (cost_ + cost > kCostBudget) return false;
    cost_ += cost;
    return true;
  }

  void function(int index) {
    Function f;
    f.name = "f" + std::to_string(index) + suffix();
    f.pure = index == 0 || rng_.Chance(55);
    f.result = rng_.Type();
    int params = rng_.Below(4);
    for (int i = 0; i < params; ++i) f.params.push_back(Param{"p" + std::to_string(i), rng_.Type()});
    fn_ = &f;
    locals_.clear();
    names_ = 0;
    cost_ = 0;
    trips_ = 1;
    loops_.clear();
    for (const Param& prm : f.params) locals_.push_back(Local{Local::Kind::Param, prm.name, prm.type, 0, 0});
    f.body = block(0, 1 + rng_.Below(6));
    Stmt ret;
    ret.kind = Stmt::Kind::Return;
    ret.exprs.push_back(expr(f.result, 2));
    f.body.push_back(std::move(ret));
    costs_.push_back(cost_ + 1);
    p_.functions.push_back(std::move(f));
  }

  std::string fresh(const char* prefix) { return prefix + std::to_string(names_++); }

  Expr lit(Int t) {
    Expr e;
    e.kind = Expr::Kind::Lit;
    e.type = t;
    e.value = literal(t);
    return e;
  }

  // An integer of type t read from something in scope, when there is one.
  bool read(Int t, Expr* out) {
    std::vector<Expr> options;
    for (const Local& l : locals_) {
      Expr e;
      e.type = t;
      e.name = l.name;
      switch (l.kind) {
        case Local::Kind::Int:
        case Local::Kind::Param:
          if (l.type != t) continue;
          e.kind = Expr::Kind::Var;
          break;
        case Local::Kind::Counter:
          // Read at another type, a counter is converted.
          if (t != Int::I32 && !converts()) continue;
          e.kind = Expr::Kind::Loop;
          break;
        case Local::Kind::Struct: {
          const Struct& s = p_.structs[static_cast<size_t>(l.of)];
          int field = rng_.Below(static_cast<int>(s.fields.size()));
          if (s.fields[static_cast<size_t>(field)] != t) continue;
          e.kind = Expr::Kind::Field;
          e.index = field;
          break;
        }
        case Local::Kind::Array:
          if (l.type != t) continue;
          e.kind = Expr::Kind::Elem;
          position(l.count, &e.index, &e.loop);
          break;
      }
      options.push_back(std::move(e));
    }
    for (const Global& g : p_.globals) {
      if (g.type != t || (fn_->pure && g.mutable_)) continue;
      Expr e;
      e.kind = Expr::Kind::Var;
      e.type = t;
      e.name = g.name;
      options.push_back(std::move(e));
    }
    if (options.empty()) return false;
    *out = std::move(options[static_cast<size_t>(rng_.Below(static_cast<int>(options.size())))]);
    return true;
  }

  // A position below length: a constant, or a loop counter that stays below it.
  void position(int length, int* index, std::string* loop) {
    loop->clear();
    *index = rng_.Below(length);
    if (!rng_.Chance(50)) return;
    std::vector<const Local*> fits;
    for (const Local& l : locals_) {
      if (l.kind == Local::Kind::Counter && l.count <= length) fits.push_back(&l);
    }
    if (!fits.empty()) *loop = fits[static_cast<size_t>(rng_.Below(static_cast<int>(fits.size())))]->name;
  }

  bool call(Int t, int depth, Expr* out) {
    std::vector<size_t> fits;
    for (size_t i = 0; i < p_.functions.size(); ++i) {
      const Function& f = p_.functions[i];
      if (fn_->pure && !f.pure) continue;
      if (f.result == t || (converts() && rng_.Chance(30))) fits.push_back(i);
    }
    if (fits.empty()) return false;
    size_t at = fits[static_cast<size_t>(rng_.Below(static_cast<int>(fits.size())))];
    if (!spend(costs_[at])) return false;
    const Function& f = p_.functions[at];
    Expr c;
    c.kind = Expr::Kind::Call;
    c.type = f.result;
    c.name = f.name;
    for (const Param& prm : f.params) c.kids.push_back(expr(prm.type, depth - 1));
    if (f.result == t) {
      *out = std::move(c);
    } else {
      out->kind = Expr::Kind::Cast;
      out->type = t;
      out->kids.clear();
      out->kids.push_back(std::move(c));
    }
    return true;
  }

  Expr expr(Int t, int depth) {
    spend(1);
    int choice = rng_.Below(depth <= 0 ? 2 : 10);
    Expr e;
    if (choice == 1 && read(t, &e)) return e;
    if (choice == 0 || choice == 1) return lit(t);
    if (choice <= 3 && read(t, &e)) return e;
    if (choice == 4 && converts()) {
      e.kind = Expr::Kind::Cast;
      e.type = t;
      e.kids.push_back(expr(rng_.Type(), depth - 1));
      if (LiteralOnly(e.kids[0])) return lit(t);
      return e;
    }
    if (choice == 5 && call(t, depth, &e)) return e;
    e.kind = Expr::Kind::Bin;
    e.type = t;
    static constexpr BinOp kPure[] = {BinOp::Add, BinOp::Sub, BinOp::Mul, BinOp::Div, BinOp::Rem};
    static constexpr BinOp kAll[] = {BinOp::Add, BinOp::Sub, BinOp::Mul, BinOp::Div, BinOp::Rem,
                                     BinOp::And, BinOp::Or,  BinOp::Xor, BinOp::Shl, BinOp::Shr};
    e.op = fn_->pure ? kPure[rng_.Below(5)] : kAll[rng_.Below(10)];
    e.kids.push_back(expr(t, depth - 1));
    e.kids.push_back(expr(t, depth - 1));
    return e;
  }

  Cond cond(int depth) {
    Cond c;
    int choice = rng_.Below(depth <= 0 ? 1 : 8);
    if (choice == 1 || choice == 2) {
      c.kind = choice == 1 ? Cond::Kind::And : Cond::Kind::Or;
      c.kids.push_back(cond(depth - 1));
      c.kids.push_back(cond(depth - 1));
      return c;
    }
    if (choice == 3) {
      c.kind = Cond::Kind::Not;
      c.kids.push_back(cond(depth - 1));
      return c;
    }
    c.kind = Cond::Kind::Cmp;
    c.op = static_cast<CmpOp>(rng_.Below(6));
    Int t = rng_.Type();
    c.operands.push_back(expr(t, 1));
    c.operands.push_back(expr(t, 1));
    if (LiteralOnly(c.operands[0]) && LiteralOnly(c.operands[1]) && t != Int::I32) {
      c.operands = {lit(Int::I32), lit(Int::I32)};
    }
    return c;
  }

  std::vector<Stmt> block(int depth, int count) {
    size_t scope = locals_.size();
    std::vector<Stmt> out;
    for (int i = 0; i < count; ++i) out.push_back(stmt(depth));
    locals_.resize(scope);
    return out;
  }

  Stmt stmt(int depth) {
    Stmt s;
    spend(1);
    for (;;) {
      switch (rng_.Below(14)) {
        case 0:
        case 1: {
          s.kind = Stmt::Kind::Let;
          s.type = rng_.Type();
          s.exprs.push_back(expr(s.type, 2));
          s.name = fresh("v");
          locals_.push_back(Local{Local::Kind::Int, s.name, s.type, 0, 0});
          return s;
        }
        case 2: {
          if (p_.structs.empty()) continue;
          s.kind = Stmt::Kind::LetStruct;
          s.index = rng_.Below(static_cast<int>(p_.structs.size()));
          for (Int t : p_.structs[static_cast<size_t>(s.index)].fields) s.exprs.push_back(expr(t, 1));
          s.name = fresh("s");
          locals_.push_back(Local{Local::Kind::Struct, s.name, Int::I32, s.index, 0});
          return s;
        }
        case 3: {
          s.kind = Stmt::Kind::LetArray;
          s.type = rng_.Type();
          int length = 1 + rng_.Below(5);
          for (int i = 0; i < length; ++i) s.exprs.push_back(expr(s.type, 1));
          s.name = fresh("a");
          locals_.push_back(Local{Local::Kind::Array, s.name, s.type, 0, length});
          return s;
        }
        case 4:
        case 5: {
          std::vector<const Local*> targets;
          for (const Local& l : locals_) {
            if (l.kind == Local::Kind::Int || l.kind == Local::Kind::Struct || l.kind == Local::Kind::Array) {
              targets.push_back(&l);
            }
          }
          if (targets.empty()) continue;
          const Local& l = *targets[static_cast<size_t>(rng_.Below(static_cast<int>(targets.size())))];
          s.name = l.name;
          if (l.kind == Local::Kind::Int) {
            s.kind = Stmt::Kind::Set;
            s.exprs.push_back(expr(l.type, 2));
          } else if (l.kind == Local::Kind::Struct) {
            const Struct& def = p_.structs[static_cast<size_t>(l.of)];
            s.kind = Stmt::Kind::SetField;
            s.index = rng_.Below(static_cast<int>(def.fields.size()));
            s.exprs.push_back(expr(def.fields[static_cast<size_t>(s.index)], 2));
          } else {
            s.kind = Stmt::Kind::SetElem;
            position(l.count, &s.index, &s.loop);
            s.exprs.push_back(expr(l.type, 2));
          }
          return s;
        }
        case 6: {
          if (fn_->pure) continue;
          std::vector<const Global*> targets;
          for (const Global& g : p_.globals) {
            if (g.mutable_) targets.push_back(&g);
          }
          if (targets.empty()) continue;
          const Global& g = *targets[static_cast<size_t>(rng_.Below(static_cast<int>(targets.size())))];
          s.kind = Stmt::Kind::SetGlobal;
          s.name = g.name;
          s.exprs.push_back(expr(g.type, 2));
          return s;
        }
        case 7:
        case 8: {
          if (depth >= 3) continue;
          s.kind = Stmt::Kind::If;
          s.cond.push_back(cond(1));
          s.body = branch(depth);
          if (rng_.Chance(50)) s.orElse = block(depth + 1, 1 + rng_.Below(2));
          return s;
        }
        case 9:
        case 10: {
          if (depth >= 2) continue;
          s.kind = rng_.Chance(50) ? Stmt::Kind::For : Stmt::Kind::While;
          s.count = rng_.Below(5);
          s.name = fresh(s.kind == Stmt::Kind::For ? "n" : "w");
          int64_t trips = trips_;
          trips_ *= std::max(s.count, 1) + 1;
          loops_.push_back(s.kind == Stmt::Kind::For);
          size_t scope = locals_.size();
          locals_.push_back(Local{Local::Kind::Counter, s.name, Int::I32, 0, s.count});
          s.body = block(depth + 1, 1 + rng_.Below(3));
          locals_.resize(scope);
          loops_.pop_back();
          trips_ = trips;
          return s;
        }
        case 11: {
          if (fn_->pure) continue;
          s.kind = Stmt::Kind::Print;
          s.exprs.push_back(expr(rng_.Type(), 2));
          if (LiteralOnly(s.exprs[0])) s.exprs[0] = lit(s.exprs[0].type);
          return s;
        }
        default: {
          // A print in a function that may not print is a let instead.
          s.kind = Stmt::Kind::Let;
          s.type = rng_.Type();
          s.exprs.push_back(expr(s.type, 1));
          s.name = fresh("v");
          locals_.push_back(Local{Local::Kind::Int, s.name, s.type, 0, 0});
          return s;
        }
      }
    }
  }

  // The body of an if: sometimes a jump out of the loop or the function.
  std::vector<Stmt> branch(int depth) {
    if (rng_.Chance(25)) {
      Stmt jump;
      if (!loops_.empty() && rng_.Chance(60)) {
        jump.kind = loops_.back() && rng_.Chance(50) ? Stmt::Kind::Continue : Stmt::Kind::Break;
      } else {
        jump.kind = Stmt::Kind::Return;
        jump.exprs.push_back(expr(fn_->result, 1));
      }
      return {std::move(jump)};
    }
    return block(depth + 1, 1 + rng_.Below(2));
  }

  Rng rng_;
  Program p_;
  Function* fn_ = nullptr;
  std::vector<Local> locals_;
  std::vector<int64_t> costs_;
  std::vector<bool> loops_;
  int names_ = 0;
  int64_t cost_ = 0;
  int64_t trips_ = 1;
};

}  // namespace

Program Generate(uint64_t seed) { return Generator(seed).Run(); }

}  // namespace ryn::genprog
