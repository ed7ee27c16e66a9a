// The seeded generator. Every program it makes is well defined: integer
// arithmetic wraps, shift counts are masked below the width, a division
// goes through a guard, positions stay inside their arrays, loops are
// bounded, calls only go to functions declared earlier or to the function
// itself with a smaller depth, and every panic is caught by a `recover`
// that returns, so that the evaluator and the
// compiler must agree on every line it prints.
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
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(Below(static_cast<int>(v.size())))];
  }

 private:
  uint64_t state_;
};

// What one function may spend, counted in statements and calls times the
// trips of the loops around them; the compile-time evaluator runs every
// known call, so this keeps it quick.
constexpr int64_t kCostBudget = 2500;

// The deepest a recursive function goes for each number of self-calls one
// call of it may make: the calls of a whole recursion stay near 130.
constexpr int kMostDepth[] = {0, 12, 6, 4};

// Whether two expressions read a name in common.
void Names(const Expr& e, std::vector<std::string>* out) {
  if (!e.name.empty()) out->push_back(e.name);
  for (const Expr& k : e.kids) Names(k, out);
  for (const Step& s : e.path) {
    if (!s.loop.empty()) out->push_back(s.loop);
    for (const Expr& d : s.dyn) Names(d, out);
  }
}
bool Shares(const Expr& a, const Expr& b) {
  std::vector<std::string> x, y;
  Names(a, &x);
  Names(b, &y);
  for (const std::string& n : x) {
    if (std::find(y.begin(), y.end(), n) != y.end()) return true;
  }
  return false;
}

// The reasons panics give; recover bodies compare with them.
const char* const kReasons[] = {"boom", "too deep", "bad index", "overflow!", "x"};

class Generator {
 public:
  Generator(uint64_t seed, const Knobs& knobs) : rng_(seed), knobs_(knobs) { p_.seed = seed; }

  Program Run() {
    int structs = rng_.Below(4);
    for (int i = 0; i < structs; ++i) {
      Struct s{"S" + std::to_string(i) + suffix(), {}};
      // 1 to 8 fields of mixed widths: from 1 byte to 40 and more.
      int fields = 1 + rng_.Below(rng_.Chance(30) ? 8 : 4);
      for (int f = 0; f < fields; ++f) s.fields.push_back(rng_.Type());
      if (!knobs_.narrowOneField && fields == 1 && IsSigned(s.fields[0])) s.fields[0] = Int::I64;
      p_.structs.push_back(std::move(s));
    }
    int globals = rng_.Below(7);
    for (int i = 0; i < globals; ++i) global("g" + std::to_string(i) + suffix());
    int functions = 3 + rng_.Below(6);
    for (int i = 0; i < functions; ++i) function(i);
    for (size_t i = 0; i < p_.functions.size(); ++i) {
      const Function& f = p_.functions[i];
      if (f.escapes) continue;
      for (int round = 0; round < 1 + rng_.Below(2); ++round) {
        Probe probe{f.name, {}, false};
        for (const Param& prm : f.params) {
          std::vector<uint64_t> arg;
          if (depths_[i] > 0 && &prm == &f.params[static_cast<size_t>(depthParams_[i])] && rng_.Chance(80)) {
            // Mostly the whole depth, so that the recursion runs deep.
            arg.push_back(static_cast<uint64_t>(rng_.Chance(50) ? depths_[i] : rng_.Below(depths_[i] + 1)));
          } else if (prm.strct.empty()) {
            arg.push_back(literal(prm.type));
          } else {
            for (Int t : p_.FindStruct(prm.strct)->fields) arg.push_back(literal(t));
          }
          probe.args.push_back(std::move(arg));
        }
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
    enum class Kind { Value, Counter } kind;
    std::string name;
    Shape shape;
    bool settable = true;
    int count = 0;  // a counter's bound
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

  Form form() {
    static constexpr Form kForms[] = {Form::Decimal, Form::Hex,    Form::LeadingZero,
                                      Form::Underscore, Form::Binary, Form::Octal};
    return rng_.Chance(50) ? Form::Decimal : kForms[rng_.Below(6)];
  }

  // Top-level names carry the seed, so that the programs of several seeds
  // can share one source file.
  std::string suffix() const { return "_" + std::to_string(p_.seed); }

  Shape intShape(Int t) {
    Shape s;
    s.type = t;
    return s;
  }
  Shape structShape(const std::string& name) {
    Shape s;
    s.kind = Shape::Kind::Struct;
    s.strct = name;
    return s;
  }
  const Struct& structOf(const std::string& name) { return *p_.FindStruct(name); }
  std::string anyStruct() { return p_.structs[static_cast<size_t>(rng_.Below(static_cast<int>(p_.structs.size())))].name; }

  // A random shape of a local or global array: of integers (0 to 20 of
  // them, the lengths of the vector and unrolled loops), of structs, or of
  // arrays of integers.
  Shape arrayShape(bool allowEmpty) {
    Shape s;
    s.kind = Shape::Kind::Array;
    s.type = rng_.Type();
    int kind = rng_.Below(p_.structs.empty() ? 2 : 3);
    if (kind == 0) {
      s.dims.push_back(rng_.Chance(40) ? (allowEmpty ? 0 : 1) + rng_.Below(21) : 1 + rng_.Below(5));
    } else if (kind == 1) {
      s.dims = {1 + rng_.Below(4), 1 + rng_.Below(4)};
    } else {
      s.strct = anyStruct();
      s.dims.push_back(1 + rng_.Below(4));
    }
    if (allowEmpty && rng_.Chance(5)) s.dims[0] = 0;
    return s;
  }

  void global(const std::string& name) {
    Global g;
    g.name = name;
    g.mutable_ = rng_.Chance(50);
    int kind = rng_.Below(10);
    if (kind == 0 && knobs_.structGlobals && !p_.structs.empty()) {
      g.shape = structShape(anyStruct());
    } else if (kind == 1 && knobs_.arrayGlobals) {
      g.shape = arrayShape(false);
    } else {
      g.shape = intShape(rng_.Type());
    }
    leaves(g.shape, [&](Int t) {
      uint64_t v = literal(t);
      Form f = form();
      if (!knobs_.globalLiterals && t == Int::U64) v &= ~(uint64_t{1} << 63);
      g.values.push_back(v);
      g.forms.push_back(knobs_.globalLiterals && rng_.Chance(70) ? f : Form::Decimal);
    });
    p_.globals.push_back(std::move(g));
  }

  // Calls f with the type of each integer a shape holds, in order.
  template <typename F>
  void leaves(const Shape& s, F&& f) {
    size_t n = 1;
    for (int d : s.dims) n *= static_cast<size_t>(d);
    for (size_t i = 0; i < n; ++i) {
      if (s.strct.empty()) {
        f(s.type);
      } else {
        for (Int t : structOf(s.strct).fields) f(t);
      }
    }
  }

  // Conversions are left to run time: a known call does not evaluate them.
  bool converts() const { return !fn_->pure; }

  bool spend(int64_t units) {
    int64_t cost = units * trips_;
    if (cost_ + cost > budget_) return false;
    cost_ += cost;
    return true;
  }

  void function(int index) {
    Function f;
    f.name = "f" + std::to_string(index) + suffix();
    bool catches = knobs_.recover && index > 0 && rng_.Chance(25);
    f.escapes = knobs_.recover && !catches && index > 0 && rng_.Chance(20);
    f.pure = !catches && !f.escapes && (index == 0 || rng_.Chance(45));
    const bool recursive = knobs_.recursion && rng_.Chance(30);
    if (!p_.structs.empty() && rng_.Chance(35)) {
      f.resultStruct = anyStruct();
    } else {
      f.result = rng_.Type();
    }
    // Up to 12 parameters: more than either calling convention has
    // registers for.
    int params = rng_.Chance(20) ? 5 + rng_.Below(8) : rng_.Below(4);
    for (int i = 0; i < params; ++i) {
      Param prm{"p" + std::to_string(i), rng_.Type(), ""};
      if (!p_.structs.empty() && rng_.Chance(30)) prm.strct = anyStruct();
      f.params.push_back(prm);
    }
    self_ = Self{};
    budget_ = kCostBudget;
    int64_t calls = 1;
    if (recursive) {
      // A parameter bounds the depth: one of the integers, or an i32 `dp`
      // put first. The self-calls one call makes, at most `fanout`, are
      // counted with the trips of the loops around them.
      std::vector<int> ints;
      for (size_t i = 0; i < f.params.size(); ++i) {
        if (f.params[i].strct.empty()) ints.push_back(static_cast<int>(i));
      }
      if (!ints.empty() && rng_.Chance(40)) {
        self_.param = rng_.Pick(ints);
      } else {
        f.params.insert(f.params.begin(), Param{"dp", Int::I32, ""});
      }
      self_.fanout = rng_.Chance(60) ? 1 : rng_.Chance(65) ? 2 : 3;
      self_.depth = 1 + rng_.Below(kMostDepth[self_.fanout]);
      for (int64_t level = 1, i = 0; i < self_.depth; ++i) calls += level *= self_.fanout;
      budget_ = std::max<int64_t>(40, kCostBudget / calls);
    }
    fn_ = &f;
    catches_ = catches;
    defers_ = 0;
    locals_.clear();
    names_ = 0;
    cost_ = 0;
    trips_ = 1;
    reps_ = 1;
    loops_.clear();
    for (const Param& prm : f.params) {
      Local l{Local::Kind::Value, prm.name, prm.strct.empty() ? intShape(prm.type) : structShape(prm.strct), false, 0};
      locals_.push_back(l);
    }
    if (catches) {
      noCalls_ = true;
      f.body.push_back(recover());
      noCalls_ = false;
    }
    if (recursive) {
      recursiveBody(&f.body);
    } else {
      top_ = true;
      std::vector<Stmt> body = block(0, 1 + rng_.Below(7));
      top_ = false;
      f.body.insert(f.body.end(), body.begin(), body.end());
      Stmt ret;
      ret.kind = Stmt::Kind::Return;
      ret.exprs.push_back(result(2));
      f.body.push_back(std::move(ret));
    }
    costs_.push_back((cost_ + 1) * calls);
    depths_.push_back(self_.depth);
    depthParams_.push_back(self_.param);
    p_.functions.push_back(std::move(f));
  }

  // The body of a recursive function:
  //   let dk = dp % (depth + 1)     (dk has the depth parameter's type)
  //   if dk <= 0 { return … }
  //   …
  //   let v = f(dk - 1, …)  or  for n in 0..fanout { v op= f(dk - 1, …) }
  //   …
  //   return …
  // where the statements around the self-call see its result and may
  // hold further self-calls while the fanout allows.
  void recursiveBody(std::vector<Stmt>* body) {
    size_t scope = locals_.size();
    const Param& depth = fn_->params[static_cast<size_t>(self_.param)];
    const Int t = depth.type;
    Stmt bound;
    bound.kind = Stmt::Kind::Let;
    bound.name = "dk";
    bound.shape = intShape(t);
    Expr rem;
    rem.kind = Expr::Kind::Bin;
    rem.type = t;
    rem.op = BinOp::Rem;
    rem.kids.push_back(var(depth.name, t));
    rem.kids.push_back(lit(t, static_cast<uint64_t>(self_.depth + 1)));
    bound.exprs.push_back(std::move(rem));
    body->push_back(std::move(bound));
    // Nothing may set it: it is what ends the recursion.
    locals_.push_back(Local{Local::Kind::Value, "dk", intShape(t), false, 0});
    Stmt base;
    base.kind = Stmt::Kind::If;
    Cond c;
    c.op = CmpOp::Le;
    c.operands = {var("dk", t), lit(t, 0)};
    base.cond.push_back(std::move(c));
    Stmt early;
    early.kind = Stmt::Kind::Return;
    early.exprs.push_back(result(1));
    base.body.push_back(std::move(early));
    body->push_back(std::move(base));

    const bool loop = self_.fanout > 1 && rng_.Chance(50);
    self_.used = loop ? self_.fanout : 1;
    self_.open = true;
    top_ = true;
    for (int i = rng_.Below(4); i > 0; --i) {
      body->push_back(stmt(0));
      top_ = true;
    }
    top_ = false;
    Stmt let;
    let.kind = Stmt::Kind::Let;
    let.shape = fn_->resultStruct.empty() ? intShape(fn_->result) : structShape(fn_->resultStruct);
    let.name = fresh(fn_->resultStruct.empty() ? "v" : "s");
    const Local got{Local::Kind::Value, let.name, let.shape, true, 0};
    if (!loop) {
      let.exprs.push_back(selfCallOf(let.shape.type, 2));
      body->push_back(std::move(let));
    } else {
      let.exprs.push_back(result(1));
      Stmt each;
      each.kind = Stmt::Kind::For;
      each.count = self_.fanout;
      each.name = fresh("n");
      int64_t trips = trips_, reps = reps_;
      trips_ *= each.count + 1;
      reps_ *= each.count;
      loops_.push_back(true);
      locals_.push_back(Local{Local::Kind::Counter, each.name, intShape(Int::I32), false, each.count});
      Stmt set;
      set.kind = Stmt::Kind::Set;
      set.name = let.name;
      set.compound = fn_->resultStruct.empty();
      if (set.compound) set.op = compoundOp();
      set.exprs.push_back(selfCallOf(let.shape.type, 1));
      each.body.push_back(std::move(set));
      locals_.pop_back();
      loops_.pop_back();
      trips_ = trips;
      reps_ = reps;
      body->push_back(std::move(let));
      body->push_back(std::move(each));
    }
    locals_.push_back(got);
    for (int i = rng_.Below(4); i > 0; --i) body->push_back(stmt(0));
    Stmt ret;
    ret.kind = Stmt::Kind::Return;
    ret.exprs.push_back(result(2));
    body->push_back(std::move(ret));
    self_.open = false;
    locals_.resize(scope);
  }

  Expr var(const std::string& name, Int t) {
    Expr e;
    e.kind = Expr::Kind::Var;
    e.type = t;
    e.name = name;
    return e;
  }

  // A call of the function being made with the depth one less, the
  // result converted to t when it is an integer of another type.
  Expr selfCallOf(Int t, int depth) {
    spend(1);
    Expr c;
    c.kind = Expr::Kind::Call;
    c.type = fn_->result;
    c.strct = fn_->resultStruct;
    c.name = fn_->name;
    for (size_t i = 0; i < fn_->params.size(); ++i) {
      const Param& prm = fn_->params[i];
      if (i == static_cast<size_t>(self_.param)) {
        Expr less;
        less.kind = Expr::Kind::Bin;
        less.type = prm.type;
        less.op = BinOp::Sub;
        less.kids = {var("dk", prm.type), lit(prm.type, 1)};
        c.kids.push_back(std::move(less));
        continue;
      }
      c.kids.push_back(prm.strct.empty() ? expr(prm.type, depth - 1) : structExpr(prm.strct, depth - 1));
    }
    if (!fn_->resultStruct.empty() || fn_->result == t) return c;
    Expr cast;
    cast.kind = Expr::Kind::Cast;
    cast.type = t;
    cast.kids.push_back(std::move(c));
    return cast;
  }

  Expr result(int depth) {
    if (!fn_->resultStruct.empty()) return structExpr(fn_->resultStruct, depth);
    return expr(fn_->result, depth);
  }

  // `defer { recover(r) { if r == "…" { return … } … return … } }`: the
  // reason decides what the function gives.
  Stmt recover() {
    Stmt s;
    s.kind = Stmt::Kind::Recover;
    s.name = "r";
    int n = 1 + rng_.Below(3);
    for (int i = 0; i < n; ++i) {
      s.texts.push_back(kReasons[rng_.Below(5)]);
      s.exprs.push_back(result(1));
    }
    s.exprs.push_back(result(1));
    return s;
  }

  std::string fresh(const char* prefix) { return prefix + std::to_string(names_++); }

  Expr lit(Int t) { return lit(t, literal(t)); }
  Expr lit(Int t, uint64_t value) {
    Expr e;
    e.kind = Expr::Kind::Lit;
    e.type = t;
    e.value = value;
    return e;
  }

  // A position below length: a constant, a loop counter that stays below
  // it, or (at run time) a value reduced below it.
  bool position(int length, Step* step) {
    step->field = false;
    step->length = length;
    step->loop.clear();
    step->dyn.clear();
    if (length <= 0) return false;
    step->index = rng_.Below(length);
    int how = rng_.Below(3);
    if (how == 1) {
      std::vector<const Local*> fits;
      for (const Local& l : locals_) {
        if (l.kind == Local::Kind::Counter && l.count <= length) fits.push_back(&l);
      }
      if (!fits.empty()) step->loop = rng_.Pick(fits)->name;
    } else if (how == 2 && converts() && !noCalls_) {
      noCalls_ = true;
      Expr e = expr(rng_.Type(), 1);
      noCalls_ = false;
      if (!LiteralOnly(e)) step->dyn.push_back(std::move(e));
    }
    return true;
  }

  // A path from a value of shape s to an integer of type t (or to a
  // struct named strct); false when the choices made do not lead there.
  bool path(const Shape& s, Int t, const std::string& strct, std::vector<Step>* out) {
    out->clear();
    size_t dims = 0;
    if (s.kind == Shape::Kind::Array) {
      for (int d : s.dims) {
        Step step;
        if (!position(d, &step)) return false;
        out->push_back(std::move(step));
        ++dims;
      }
    }
    if (s.kind == Shape::Kind::Int || (s.kind == Shape::Kind::Array && s.strct.empty())) {
      return strct.empty() && s.type == t;
    }
    if (!strct.empty()) return s.strct == strct;
    const Struct& def = structOf(s.strct);
    Step f;
    f.field = true;
    f.index = rng_.Below(static_cast<int>(def.fields.size()));
    if (def.fields[static_cast<size_t>(f.index)] != t) return false;
    out->push_back(std::move(f));
    return true;
  }

  // An integer of type t (or a struct) read from something in scope, when
  // there is one.
  bool read(Int t, const std::string& strct, Expr* out) {
    std::vector<Expr> options;
    auto consider = [&](const std::string& name, const Shape& shape) {
      Expr e;
      e.type = t;
      e.strct = strct;
      e.name = name;
      if (!path(shape, t, strct, &e.path)) return;
      e.kind = e.path.empty() ? Expr::Kind::Var : Expr::Kind::Place;
      options.push_back(std::move(e));
    };
    for (const Local& l : locals_) {
      if (l.kind == Local::Kind::Counter) {
        // Read at another type, a counter is converted.
        if (!strct.empty() || (t != Int::I32 && !converts())) continue;
        Expr e;
        e.kind = Expr::Kind::Loop;
        e.type = t;
        e.name = l.name;
        options.push_back(std::move(e));
        continue;
      }
      consider(l.name, l.shape);
    }
    for (const Global& g : p_.globals) {
      if (fn_->pure && g.mutable_) continue;
      if (fn_->pure && !knobs_.knownArrays && g.shape.kind == Shape::Kind::Array) continue;
      consider(g.name, g.shape);
    }
    if (options.empty()) return false;
    *out = std::move(options[static_cast<size_t>(rng_.Below(static_cast<int>(options.size())))]);
    return true;
  }

  bool callable(const Function& f) const {
    if (fn_->pure && !f.pure) return false;
    if (f.escapes && !(catches_ || fn_->escapes)) return false;
    // A struct literal cannot stand in a condition, and a struct argument
    // may need one.
    if (inCond_) {
      for (const Param& prm : f.params) {
        if (!prm.strct.empty()) return false;
      }
      if (!f.resultStruct.empty()) return false;
    }
    return !noCalls_;
  }

  bool call(Int t, const std::string& strct, int depth, Expr* out) {
    std::vector<size_t> fits;
    for (size_t i = 0; i < p_.functions.size(); ++i) {
      const Function& f = p_.functions[i];
      if (!callable(f)) continue;
      if (!strct.empty()) {
        if (f.resultStruct == strct) fits.push_back(i);
      } else if (f.resultStruct.empty() && (f.result == t || (converts() && rng_.Chance(30)))) {
        fits.push_back(i);
      }
    }
    // The function itself, while the self-calls one call makes stay
    // within its fanout.
    if (self_.open && self_.used + reps_ <= self_.fanout && callable(*fn_) &&
        (strct.empty() ? fn_->resultStruct.empty() && (fn_->result == t || converts()) : fn_->resultStruct == strct) &&
        (fits.empty() || rng_.Chance(40))) {
      self_.used += reps_;
      *out = selfCallOf(t, depth);
      return true;
    }
    if (fits.empty()) return false;
    size_t at = rng_.Pick(fits);
    if (!spend(costs_[at])) return false;
    *out = callOf(p_.functions[at], t, depth);
    return true;
  }

  Expr callOf(const Function& f, Int t, int depth) {
    Expr c;
    c.kind = Expr::Kind::Call;
    c.type = f.result;
    c.strct = f.resultStruct;
    c.name = f.name;
    for (const Param& prm : f.params) {
      c.kids.push_back(prm.strct.empty() ? expr(prm.type, depth - 1) : structExpr(prm.strct, depth - 1));
    }
    if (!f.resultStruct.empty() || f.result == t) return c;
    Expr cast;
    cast.kind = Expr::Kind::Cast;
    cast.type = t;
    cast.kids.push_back(std::move(c));
    return cast;
  }

  Expr structExpr(const std::string& strct, int depth) {
    spend(1);
    Expr e;
    int choice = rng_.Below(depth <= 0 ? 2 : 5);
    if (choice == 1 && read(Int::I32, strct, &e)) return e;
    if (choice >= 2 && call(Int::I32, strct, depth, &e)) return e;
    e = Expr{};
    e.kind = Expr::Kind::StructLit;
    e.strct = strct;
    for (Int t : structOf(strct).fields) e.kids.push_back(expr(t, depth - 1));
    return e;
  }

  Expr expr(Int t, int depth) {
    spend(1);
    int choice = rng_.Below(depth <= 0 ? 2 : 10);
    Expr e;
    if (choice == 1 && read(t, "", &e)) return e;
    if (choice == 0 || choice == 1) return lit(t);
    if (choice <= 3 && read(t, "", &e)) return e;
    if (choice == 4 && converts()) {
      e.kind = Expr::Kind::Cast;
      e.type = t;
      e.kids.push_back(expr(rng_.Type(), depth - 1));
      if (LiteralOnly(e.kids[0])) return lit(t);
      return e;
    }
    if (choice == 5 && call(t, "", depth, &e)) return e;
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
    const bool inCond = inCond_;
    inCond_ = true;
    Cond c = condition(depth);
    inCond_ = inCond;
    return c;
  }

  Cond condition(int depth) {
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
    if (!knobs_.selfCompare && Shares(c.operands[0], c.operands[1])) {
      c.operands[1] = lit(c.operands[1].type);
      if (LiteralOnly(c.operands[0])) c.operands = {lit(Int::I32), lit(Int::I32)};
    }
    return c;
  }

  std::vector<Stmt> block(int depth, int count) {
    size_t scope = locals_.size();
    bool top = top_;
    std::vector<Stmt> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(stmt(depth));
      top_ = top;
    }
    locals_.resize(scope);
    return out;
  }

  // The binary operators of a compound assignment.
  BinOp compoundOp() {
    static constexpr BinOp kPure[] = {BinOp::Add, BinOp::Sub, BinOp::Mul};
    static constexpr BinOp kAll[] = {BinOp::Add, BinOp::Sub, BinOp::Mul, BinOp::And,
                                     BinOp::Or,  BinOp::Xor, BinOp::Shl, BinOp::Shr};
    return fn_->pure ? kPure[rng_.Below(3)] : kAll[rng_.Below(8)];
  }

  // An assignment to an integer below a local or a mutable global, plain
  // or compound, or of a whole struct.
  bool assign(Stmt* s) {
    struct Target {
      std::string name;
      Shape shape;
      bool global;
    };
    std::vector<Target> targets;
    for (const Local& l : locals_) {
      if (l.kind == Local::Kind::Value && l.settable) targets.push_back({l.name, l.shape, false});
    }
    if (!fn_->pure) {
      for (const Global& g : p_.globals) {
        if (g.mutable_) targets.push_back({g.name, g.shape, true});
      }
    }
    if (targets.empty()) return false;
    const Target& t = rng_.Pick(targets);
    s->kind = Stmt::Kind::Set;
    s->name = t.name;
    // A whole struct: the struct itself, or an element of an array of them.
    if (!t.shape.strct.empty() && rng_.Chance(35)) {
      if (!path(t.shape, Int::I32, t.shape.strct, &s->path)) return false;
      if (!s->path.empty() && !knobs_.aggregateStores) return false;
      s->exprs.push_back(selfCall(t.name, s->path, t.shape.strct));
      return true;
    }
    Int leaf = t.shape.type;
    if (!t.shape.strct.empty()) {
      const Struct& def = structOf(t.shape.strct);
      leaf = def.fields[static_cast<size_t>(rng_.Below(static_cast<int>(def.fields.size())))];
    }
    if (!path(t.shape, leaf, "", &s->path)) return false;
    if (!knobs_.aggregateStores && s->path.size() >= 2) return false;
    s->compound = rng_.Chance(40);
    if (s->compound) {
      s->op = compoundOp();
      // The place of a compound assignment holds no call, and a
      // conversion is written as one: a constant position instead.
      for (Step& step : s->path) step.dyn.clear();
    }
    // A compound assignment to a global reads it before its operand: no
    // call in that operand may write it first.
    const bool calls = noCalls_;
    if (s->compound && t.global) noCalls_ = true;
    s->exprs.push_back(expr(leaf, 2));
    noCalls_ = calls;
    return true;
  }

  // `v = f(v, …)`: a struct passed and returned into itself, when a
  // function takes and gives that struct; else any value of it.
  Expr selfCall(const std::string& name, const std::vector<Step>& path, const std::string& strct) {
    std::vector<size_t> fits;
    for (size_t i = 0; i < p_.functions.size(); ++i) {
      const Function& f = p_.functions[i];
      if (!callable(f) || f.resultStruct != strct) continue;
      for (const Param& prm : f.params) {
        if (prm.strct == strct) {
          fits.push_back(i);
          break;
        }
      }
    }
    if (fits.empty() || !rng_.Chance(70)) return structExpr(strct, 2);
    size_t at = rng_.Pick(fits);
    if (!spend(costs_[at])) return structExpr(strct, 1);
    const Function& f = p_.functions[at];
    Expr c;
    c.kind = Expr::Kind::Call;
    c.strct = strct;
    c.name = f.name;
    bool self = false;
    for (const Param& prm : f.params) {
      if (prm.strct == strct && !self) {
        Expr v;
        v.kind = path.empty() ? Expr::Kind::Var : Expr::Kind::Place;
        v.strct = strct;
        v.name = name;
        v.path = path;
        c.kids.push_back(std::move(v));
        self = true;
      } else {
        c.kids.push_back(prm.strct.empty() ? expr(prm.type, 1) : structExpr(prm.strct, 1));
      }
    }
    return c;
  }

  Stmt letArray() {
    Stmt s;
    s.kind = Stmt::Kind::Let;
    s.shape = arrayShape(true);
    s.name = fresh("a");
    size_t n = static_cast<size_t>(s.shape.dims[0]) * (s.shape.dims.size() > 1 ? s.shape.dims[1] : 1);
    // Sometimes zeroed (`[N]T[]`), else every element written out.
    if (n > 0 && (rng_.Chance(80) || (fn_->pure && !knobs_.knownArrays))) {
      for (size_t i = 0; i < n; ++i) {
        s.exprs.push_back(s.shape.strct.empty() ? expr(s.shape.type, n > 6 ? 0 : 1) : structExpr(s.shape.strct, 1));
      }
    }
    locals_.push_back(Local{Local::Kind::Value, s.name, s.shape, true, 0});
    return s;
  }

  // A counted loop over an array of integers in scope, its counter reading
  // (and sometimes writing) each element: `acc = acc + a[n] …`.
  bool arrayLoop(int depth, Stmt* s) {
    std::vector<const Local*> arrays;
    for (const Local& l : locals_) {
      if (l.kind == Local::Kind::Value && l.shape.kind == Shape::Kind::Array && l.shape.strct.empty() &&
          l.shape.dims.size() == 1) {
        arrays.push_back(&l);
      }
    }
    if (arrays.empty()) return false;
    const Local a = *rng_.Pick(arrays);
    const Int t = a.shape.type;
    s->kind = Stmt::Kind::For;
    s->count = a.shape.dims[0];
    s->name = fresh("n");
    int64_t trips = trips_, reps = reps_;
    trips_ *= std::max(s->count, 1) + 1;
    reps_ *= s->count;
    loops_.push_back(true);
    size_t scope = locals_.size();
    locals_.push_back(Local{Local::Kind::Counter, s->name, intShape(Int::I32), false, s->count});
    Expr elem;
    elem.kind = Expr::Kind::Place;
    elem.type = t;
    elem.name = a.name;
    Step at;
    at.loop = s->name;
    at.length = s->count;
    elem.path.push_back(at);
    // The accumulator: an integer local of the element's type.
    std::vector<const Local*> accs;
    for (const Local& l : locals_) {
      if (l.kind == Local::Kind::Value && l.settable && l.shape.IsInt() && l.shape.type == t) accs.push_back(&l);
    }
    if (!accs.empty()) {
      Stmt sum;
      sum.kind = Stmt::Kind::Set;
      sum.name = rng_.Pick(accs)->name;
      Expr acc;
      acc.kind = Expr::Kind::Var;
      acc.type = t;
      acc.name = sum.name;
      Expr term = elem;
      if (rng_.Chance(40)) {
        Expr k;
        k.kind = Expr::Kind::Bin;
        k.type = t;
        k.op = rng_.Chance(50) ? BinOp::Mul : BinOp::Add;
        k.kids = {term, rng_.Chance(50) ? lit(t) : expr(t, 0)};
        term = std::move(k);
      }
      Expr add;
      add.kind = Expr::Kind::Bin;
      add.type = t;
      add.op = rng_.Chance(80) ? BinOp::Add : BinOp::Sub;
      add.kids = {std::move(acc), std::move(term)};
      sum.exprs.push_back(std::move(add));
      s->body.push_back(std::move(sum));
    }
    if (rng_.Chance(40)) {
      Stmt store;
      store.kind = Stmt::Kind::Set;
      store.name = a.name;
      store.path = elem.path;
      store.compound = rng_.Chance(50);
      if (store.compound) store.op = compoundOp();
      store.exprs.push_back(expr(t, 1));
      s->body.push_back(std::move(store));
    }
    if (s->body.empty() || rng_.Chance(30)) {
      std::vector<Stmt> more = block(depth + 1, 1);
      s->body.insert(s->body.end(), more.begin(), more.end());
    }
    locals_.resize(scope);
    loops_.pop_back();
    trips_ = trips;
    reps_ = reps;
    return true;
  }

  Stmt stmt(int depth) {
    Stmt s;
    spend(1);
    // Deferred bodies stand at the top of the function only.
    const bool top = top_;
    top_ = false;
    for (;;) {
      s = Stmt{};
      switch (rng_.Below(18)) {
        case 0:
        case 1: {
          s.kind = Stmt::Kind::Let;
          s.shape = intShape(rng_.Type());
          s.exprs.push_back(expr(s.shape.type, 2));
          s.name = fresh("v");
          locals_.push_back(Local{Local::Kind::Value, s.name, s.shape, true, 0});
          return s;
        }
        case 2: {
          if (p_.structs.empty()) continue;
          s.kind = Stmt::Kind::Let;
          s.shape = structShape(anyStruct());
          s.exprs.push_back(structExpr(s.shape.strct, 2));
          s.name = fresh("s");
          locals_.push_back(Local{Local::Kind::Value, s.name, s.shape, true, 0});
          return s;
        }
        case 3:
          return letArray();
        case 4:
        case 5:
        case 6:
          if (!assign(&s)) continue;
          return s;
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
          int64_t trips = trips_, reps = reps_;
          trips_ *= std::max(s.count, 1) + 1;
          reps_ *= s.count;
          loops_.push_back(s.kind == Stmt::Kind::For);
          size_t scope = locals_.size();
          locals_.push_back(Local{Local::Kind::Counter, s.name, intShape(Int::I32), false, s.count});
          s.body = block(depth + 1, 1 + rng_.Below(3));
          locals_.resize(scope);
          loops_.pop_back();
          trips_ = trips;
          reps_ = reps;
          return s;
        }
        case 11:
          if (depth >= 2 || !arrayLoop(depth, &s)) continue;
          return s;
        case 12: {
          if (fn_->pure) continue;
          s.kind = Stmt::Kind::Print;
          s.exprs.push_back(expr(rng_.Type(), 2));
          if (LiteralOnly(s.exprs[0])) s.exprs[0] = lit(s.exprs[0].type);
          return s;
        }
        case 13: {
          // A deferred body at the top of the function, after which an
          // early return may come: it prints or writes globals.
          if (fn_->pure || !top || defers_ >= 3) continue;
          s.kind = Stmt::Kind::Defer;
          size_t scope = locals_.size();
          // A call in a deferred body could panic while the function
          // unwinds: its bodies read and write values only.
          noCalls_ = true;
          int n = 1 + rng_.Below(2);
          for (int i = 0; i < n; ++i) {
            Stmt inner;
            if (rng_.Chance(50) || !assign(&inner) || !inner.path.empty() || inner.name.find('_') == std::string::npos) {
              inner = Stmt{};
              inner.kind = Stmt::Kind::Print;
              inner.exprs.push_back(expr(rng_.Type(), 1));
              if (LiteralOnly(inner.exprs[0])) inner.exprs[0] = lit(inner.exprs[0].type);
            }
            s.body.push_back(std::move(inner));
          }
          noCalls_ = false;
          locals_.resize(scope);
          ++defers_;
          return s;
        }
        case 14: {
          if (!catches_ && !fn_->escapes) continue;
          s.kind = Stmt::Kind::If;
          s.cond.push_back(cond(1));
          Stmt panic;
          panic.kind = Stmt::Kind::Panic;
          panic.texts.push_back(kReasons[rng_.Below(5)]);
          s.body.push_back(std::move(panic));
          return s;
        }
        default: {
          // A print in a function that may not print is a let instead.
          s.kind = Stmt::Kind::Let;
          s.shape = intShape(rng_.Type());
          s.exprs.push_back(expr(s.shape.type, 1));
          s.name = fresh("v");
          locals_.push_back(Local{Local::Kind::Value, s.name, s.shape, true, 0});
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
        jump.exprs.push_back(result(1));
      }
      return {std::move(jump)};
    }
    return block(depth + 1, 1 + rng_.Below(2));
  }

  Rng rng_;
  Knobs knobs_;
  Program p_;
  Function* fn_ = nullptr;
  bool catches_ = false;
  bool top_ = false;
  bool noCalls_ = false;
  bool inCond_ = false;
  int defers_ = 0;
  std::vector<Local> locals_;
  std::vector<int64_t> costs_;
  std::vector<bool> loops_;
  int names_ = 0;
  int64_t cost_ = 0;
  int64_t trips_ = 1;
  // The most cost_ may reach: less for a recursive function, whose body
  // runs once per call of the recursion.
  int64_t budget_ = kCostBudget;
  // The trips of the loops around, as a self-call counts them.
  int64_t reps_ = 1;
  // The recursion of the function being made.
  struct Self {
    int fanout = 0;
    int depth = 0;   // 0: not recursive
    int param = 0;   // the parameter that bounds it
    int64_t used = 0;
    bool open = false;  // self-calls may be made here
  } self_;
  // Per function made: its recursion's depth, 0 when it does not recurse.
  std::vector<int> depths_;
  std::vector<int> depthParams_;
};

}  // namespace

Program Generate(uint64_t seed, const Knobs& knobs) { return Generator(seed, knobs).Run(); }

}  // namespace ryn::genprog
