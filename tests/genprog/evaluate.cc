// The evaluator: runs a generated program on its tree, with its own integer
// rules, and gives the lines it prints. It shares nothing with the
// compiler, so that a disagreement points at one of the two.
//
// Values are flat: a struct is its fields in order, an array its elements
// in order (an element of an array of arrays or of structs is a run of
// integers). A panic leaves every expression and statement at once; the
// function it leaves runs its deferred bodies, most recent first, and a
// `recover` among them that returns ends the panic with the value it gives.
#include <map>

#include "program.h"

namespace ryn::genprog {

namespace {

// Statements, expressions and calls run before the evaluator gives up; the
// generator keeps every program far below it.
constexpr int64_t kStepBudget = 5'000'000;

// Calls nested at once: a few recursive functions, each a dozen deep.
constexpr size_t kMaxFrames = 256;

using Values = std::vector<uint64_t>;

// A named value: `values` holds as many integers as Width gives for the shape, which the
// constructor and Let check.
struct Slot {
  Shape shape;
  Values values;
};

// Names belong to the whole call, not to a block, so a Let that runs again replaces the value. The
// transparent comparator lets a string_view be looked up directly.
struct Frame {
  std::map<std::string, Slot, std::less<>> names;
  // Registered deferred bodies (a Defer or a Recover statement), in order.
  std::vector<const Stmt*> defers;
};

// How a statement ended. A fault may travel as any of these, so the code that receives one also
// looks at fault_.
enum class Flow { Next, Break, Continue, Return, Panic };

// Computes in 64 bits and wraps the result to the type. The signed cases need operands already
// sign-extended to 64 bits.
uint64_t Binary(BinOp op, Int t, uint64_t a, uint64_t b) {
  const int bits = Bits(t);
  const uint64_t mask = static_cast<uint64_t>(bits - 1);
  const bool sign = IsSigned(t);
  switch (op) {
    case BinOp::Add: return Wrap(t, a + b);
    case BinOp::Sub: return Wrap(t, a - b);
    case BinOp::Mul: return Wrap(t, a * b);
    case BinOp::Div:
    case BinOp::Rem: {
      // The guard: a zero divisor gives the dividend back; a signed
      // division by -1 is a negation (wrapping), its remainder 0.
      if (b == 0) return a;
      const bool div = op == BinOp::Div;
      if (!sign) return Wrap(t, div ? a / b : a % b);
      // The -1 case is taken out first because the smallest int64_t divided by -1 overflows in
      // C++, which is undefined.
      const auto sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
      if (sb == -1) return div ? Wrap(t, 0 - a) : 0;
      return Wrap(t, static_cast<uint64_t>(div ? sa / sb : sa % sb));
    }
    case BinOp::And: return Wrap(t, a & b);
    case BinOp::Or: return Wrap(t, a | b);
    case BinOp::Xor: return Wrap(t, a ^ b);
    // The count is taken modulo the width, so a 32-bit shift by 33 shifts by 33 & 31 = 1 and the
    // C++ shift stays in range.
    case BinOp::Shl: return Wrap(t, a << (b & mask));
    case BinOp::Shr:
      if (sign) return Wrap(t, static_cast<uint64_t>(static_cast<int64_t>(a) >> (b & mask)));
      return Wrap(t, a >> (b & mask));
  }
  return 0;
}

// Signedness decides the order: the pattern of all ones is -1 and below 0 when signed, but the
// largest value when unsigned.
bool Compare(CmpOp op, Int t, uint64_t a, uint64_t b) {
  if (IsSigned(t)) {
    const auto sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    switch (op) {
      case CmpOp::Eq: return sa == sb;
      case CmpOp::Ne: return sa != sb;
      case CmpOp::Lt: return sa < sb;
      case CmpOp::Le: return sa <= sb;
      case CmpOp::Gt: return sa > sb;
      case CmpOp::Ge: return sa >= sb;
    }
  }
  switch (op) {
    case CmpOp::Eq: return a == b;
    case CmpOp::Ne: return a != b;
    case CmpOp::Lt: return a < b;
    case CmpOp::Le: return a <= b;
    case CmpOp::Gt: return a > b;
    case CmpOp::Ge: return a >= b;
  }
  return false;
}

// One run of a program. Two things stop it: panicking_, which the program can recover from, and
// fault_, which ends the run. While either is set, expressions give zeros without doing work, so
// callers test stopped() before they use a value.
class Machine {
 public:
  explicit Machine(const Program& p) : p_(p) {
    // Globals are set up once, so what one probe stores in them is seen by the next.
    for (const Global& g : p.globals) {
      Slot s{g.shape, {}};
      for (uint64_t v : g.values) s.values.push_back(v);
      if (s.values.size() != Width(p, g.shape)) fail("global " + g.name + " has the wrong number of values");
      globals_.names[g.name] = std::move(s);
    }
  }

  // Calls the probes in order and prints each result, one line per integer. The first fault ends
  // the run but keeps the lines printed so far. The lines are moved out, so a Machine runs once.
  Outcome Run() {
    Outcome out;
    for (const Probe& probe : p_.probes) {
      const Function* f = p_.Find(probe.fn);
      if (f == nullptr || f->params.size() != probe.args.size()) {
        fail("probe of an unknown function " + probe.fn);
        break;
      }
      std::vector<Values> args;
      for (size_t i = 0; i < probe.args.size(); ++i) {
        const Param& prm = f->params[i];
        Values a;
        if (prm.strct.empty()) {
          if (probe.args[i].size() != 1) fail("probe argument of the wrong width");
          // The 0 only fills the place of a missing argument; the fault is already recorded and
          // stops the probe below.
          a.push_back(Wrap(prm.type, probe.args[i].empty() ? 0 : probe.args[i][0]));
        } else {
          const Struct* s = p_.FindStruct(prm.strct);
          if (s == nullptr || s->fields.size() != probe.args[i].size()) {
            fail("probe argument of the wrong width");
            break;
          }
          for (size_t k = 0; k < s->fields.size(); ++k) a.push_back(Wrap(s->fields[k], probe.args[i][k]));
        }
        args.push_back(std::move(a));
      }
      // The break for a bad struct argument leaves only the argument loop; this test keeps the
      // call from running.
      if (!fault_.empty()) break;
      Values v = call(*f, args);
      // A panic still set here passed through the probed function without a recover.
      if (panicking_) fail("a panic reached main: " + reason_);
      if (!fault_.empty()) break;
      if (f->resultStruct.empty()) {
        lines_.push_back(Decimal(f->result, v.empty() ? 0 : v[0]));
      } else if (const Struct* s = p_.FindStruct(f->resultStruct)) {
        for (size_t k = 0; k < s->fields.size() && k < v.size(); ++k) lines_.push_back(Decimal(s->fields[k], v[k]));
      }
    }
    out.lines = std::move(lines_);
    out.fault = fault_;
    return out;
  }

 private:
  void fail(std::string why) {
    // The first fault is kept, since later ones may only follow from it.
    if (fault_.empty()) fault_ = std::move(why);
  }
  // Counts one step. It gives false after any fault, not only when the budget is spent.
  bool tick() {
    if (++steps_ > kStepBudget) fail("step budget exceeded");
    return fault_.empty();
  }
  bool stopped() const { return panicking_ || !fault_.empty(); }

  // Looks in the innermost call, then in the globals. A local hides a global of the same name, and
  // the locals of callers are not visible.
  Slot* lookup(std::string_view name) {
    if (!frames_.empty()) {
      if (auto it = frames_.back().names.find(name); it != frames_.back().names.end()) return &it->second;
    }
    if (auto it = globals_.names.find(name); it != globals_.names.end()) return &it->second;
    fail("no value for " + std::string(name));
    return nullptr;
  }
  uint64_t counter(std::string_view name) {
    Slot* s = lookup(name);
    return s == nullptr || s->values.empty() ? 0 : s->values[0];
  }

  size_t structWidth(const std::string& name) {
    const Struct* s = p_.FindStruct(name);
    if (s == nullptr) {
      fail("no struct " + name);
      return 0;
    }
    return s->fields.size();
  }

  // Where a path leads in a flat value: its first integer, how many it
  // spans, and the type of the integer there when it is one.
  bool locate(const Shape& shape, const std::vector<Step>& path, size_t* at, size_t* span, Int* leaf) {
    // The integers in one array element: 1, or the field count of its struct.
    const size_t leafWidth = shape.strct.empty() ? 1 : structWidth(shape.strct);
    size_t off = 0, width = Width(p_, shape), dim = 0;
    std::string strct = shape.kind == Shape::Kind::Int ? "" : shape.strct;
    *leaf = shape.type;
    for (const Step& step : path) {
      if (step.field) {
        const Struct* s = p_.FindStruct(strct);
        // The width test demands that the path has already narrowed to one struct. In an array of
        // three structs of two fields the width is 6 until an element step makes it 2.
        if (s == nullptr || step.index < 0 || static_cast<size_t>(step.index) >= s->fields.size() ||
            width != s->fields.size()) {
          fail("a field step where there is no struct");
          return false;
        }
        off += static_cast<size_t>(step.index);
        width = 1;
        *leaf = s->fields[static_cast<size_t>(step.index)];
        strct.clear();
        continue;
      }
      if (shape.kind != Shape::Kind::Array || dim >= shape.dims.size()) {
        fail("an element step where there is no array");
        return false;
      }
      // A negative index turns into a huge unsigned number and fails the range test below.
      uint64_t pos = static_cast<uint64_t>(step.index);
      if (!step.loop.empty()) pos = counter(step.loop);
      if (!step.dyn.empty()) {
        // Taken as U32 and reduced by the length, so a run-time position is never out of range: -1
        // becomes 4294967295, which for length 10 gives 5.
        pos = Wrap(Int::U32, expr(step.dyn[0]));
        pos = step.length > 0 ? pos % static_cast<uint64_t>(step.length) : 0;
        if (step.length != shape.dims[dim]) fail("a run-time position of the wrong length");
      }
      // The position may itself have called a function that panicked, so false does not always
      // mean a fault.
      if (stopped()) return false;
      size_t stride = leafWidth;
      // The stride is the size of everything below this dimension. For integers with dims {2, 3},
      // the path [1][2] adds 1 * 3 and then 2 * 1, giving offset 5; the path [1] alone gives
      // offset 3 and span 3.
      for (size_t k = dim + 1; k < shape.dims.size(); ++k) stride *= static_cast<size_t>(shape.dims[k]);
      if (pos >= static_cast<uint64_t>(shape.dims[dim])) {
        fail("position out of range");
        return false;
      }
      off += static_cast<size_t>(pos) * stride;
      width = stride;
      ++dim;
    }
    *at = off;
    *span = width;
    return true;
  }

  Values call(const Function& f, const std::vector<Values>& args) {
    // Gives each early exit a result of the right width, and is the measure for the width test at
    // the end.
    Values zeros(f.resultStruct.empty() ? 1 : structWidth(f.resultStruct), 0);
    // Recursion stays a dozen calls deep per function; a deeper nest is a
    // recursion the generator did not bound.
    if (frames_.size() > kMaxFrames) {
      fail("calls nested too deep");
      return zeros;
    }
    Frame frame;
    for (size_t i = 0; i < f.params.size() && i < args.size(); ++i) {
      const Param& prm = f.params[i];
      Shape s;
      if (prm.strct.empty()) {
        s.type = prm.type;
      } else {
        s.kind = Shape::Kind::Struct;
        s.strct = prm.strct;
      }
      // Arguments are copied in, so stores to a parameter do not reach the caller.
      frame.names[prm.name] = Slot{s, args[i]};
    }
    frames_.push_back(std::move(frame));
    Flow flow = block(f.body);
    Values result = zeros;
    // Copied before the deferred bodies run, because their own returns and calls overwrite
    // returned_.
    if (flow == Flow::Return) result = returned_;
    const bool panic = flow == Flow::Panic;
    if (!panic && flow != Flow::Return && fault_.empty()) fail(f.name + " ends without returning");
    // The deferred bodies, most recent first; in a panic, a recover ends
    // it with the value it returns, unless an earlier body returned.
    std::vector<const Stmt*> defers = frames_.back().defers;
    if (!defers.empty() && fault_.empty()) {
      // Cleared so that the deferred bodies can run at all: while it is set, expressions give
      // zeros and blocks end at once. The local `panic` remembers it.
      panicking_ = false;
      bool bodyReturned = false;
      for (auto it = defers.rbegin(); it != defers.rend() && fault_.empty(); ++it) {
        const Stmt& d = **it;
        if (d.kind == Stmt::Kind::Recover) {
          if (!panic || bodyReturned) continue;
          // The last expression is the default, so there must be at least one. With texts {a, b}
          // and three expressions, reason b picks the second and an unknown reason the third.
          size_t pick = d.exprs.size() - 1;
          for (size_t i = 0; i < d.texts.size() && i + 1 < d.exprs.size(); ++i) {
            if (d.texts[i] == reason_) {
              pick = i;
              break;
            }
          }
          result = value(d.exprs[pick]);
          bodyReturned = true;
          continue;
        }
        Flow df = block(d.body);
        if (panicking_) fail("a panic in a deferred body");
        // A return in a deferred body replaces the result, and during a panic also ends it.
        if (df == Flow::Return) {
          result = returned_;
          bodyReturned = true;
        }
      }
      // Without a return the panic goes on into the caller, which sees it through panicking_.
      panicking_ = panic && !bodyReturned;
      if (panicking_) result = zeros;
    }
    frames_.pop_back();
    if (result.size() != zeros.size()) fail(f.name + " gives a value of the wrong width");
    if (f.resultStruct.empty() && !result.empty()) result[0] = Wrap(f.result, result[0]);
    return result;
  }

  // The integers of an expression: one, or a struct's fields.
  Values value(const Expr& e) {
    // Integers are handed on before tick, as expr counts that step itself.
    if (!e.IsStruct()) return {expr(e)};
    if (!tick() || stopped()) return Values(structWidth(e.strct), 0);
    switch (e.kind) {
      case Expr::Kind::Var:
      case Expr::Kind::Place: {
        Slot* s = lookup(e.name);
        size_t at = 0, span = 0;
        Int leaf;
        if (s == nullptr || !locate(s->shape, e.path, &at, &span, &leaf)) return Values(structWidth(e.strct), 0);
        // The path must end on a whole struct, not on a field or on a run of elements.
        if (span != structWidth(e.strct) || at + span > s->values.size()) {
          fail("a struct read of the wrong width from " + e.name);
          return Values(structWidth(e.strct), 0);
        }
        return Values(s->values.begin() + static_cast<std::ptrdiff_t>(at),
                      s->values.begin() + static_cast<std::ptrdiff_t>(at + span));
      }
      case Expr::Kind::StructLit: {
        Values out;
        for (const Expr& k : e.kids) out.push_back(expr(k));
        if (out.size() != structWidth(e.strct)) fail("a struct literal of the wrong width");
        return out;
      }
      case Expr::Kind::Call:
        return callOf(e);
      default:
        fail("a struct expression of an integer kind");
        return Values(structWidth(e.strct), 0);
    }
  }

  Values callOf(const Expr& e) {
    const Function* f = p_.Find(e.name);
    if (f == nullptr) {
      fail("call of an unknown function " + e.name);
      return {0};
    }
    std::vector<Values> args;
    // Arguments are evaluated left to right. After one panics the rest give zeros, and the test
    // below keeps the call from starting.
    for (const Expr& a : e.kids) args.push_back(value(a));
    if (stopped()) return Values(f->resultStruct.empty() ? 1 : structWidth(f->resultStruct), 0);
    return call(*f, args);
  }

  uint64_t expr(const Expr& e) {
    if (!tick() || stopped()) return 0;
    switch (e.kind) {
      case Expr::Kind::Lit:
        return Wrap(e.type, e.value);
      case Expr::Kind::Var:
      case Expr::Kind::Place: {
        Slot* s = lookup(e.name);
        size_t at = 0, span = 0;
        Int leaf;
        if (s == nullptr || !locate(s->shape, e.path, &at, &span, &leaf)) return 0;
        // The stored type must equal the expression's type; nothing is converted here, a Cast does
        // that.
        if (span != 1 || at >= s->values.size() || leaf != e.type) {
          fail("an integer read of the wrong shape from " + e.name);
          return 0;
        }
        return s->values[at];
      }
      case Expr::Kind::Loop:
        return Wrap(e.type, counter(e.name));
      case Expr::Kind::Bin: {
        // Left before right, in separate statements: operands may call functions that print, store
        // or panic, so the order shows in the output.
        uint64_t a = expr(e.kids[0]);
        uint64_t b = expr(e.kids[1]);
        return Binary(e.op, e.type, a, b);
      }
      case Expr::Kind::Cast:
        return Wrap(e.type, expr(e.kids[0]));
      case Expr::Kind::Call: {
        Values v = callOf(e);
        return v.empty() ? 0 : v[0];
      }
      case Expr::Kind::StructLit:
        fail("a struct literal read as an integer");
        return 0;
    }
    return 0;
  }

  // And and Or skip the right side as C++ does, with its calls. A stopped condition gives false,
  // which Not turns into true, so the result counts only after a stopped() test.
  bool cond(const Cond& c) {
    if (stopped()) return false;
    switch (c.kind) {
      case Cond::Kind::Cmp: {
        uint64_t a = expr(c.operands[0]);
        uint64_t b = expr(c.operands[1]);
        // The first operand's type decides the signedness for both.
        return Compare(c.op, c.operands[0].type, a, b);
      }
      case Cond::Kind::And:
        return cond(c.kids[0]) && cond(c.kids[1]);
      case Cond::Kind::Or:
        return cond(c.kids[0]) || cond(c.kids[1]);
      case Cond::Kind::Not:
        return !cond(c.kids[0]);
    }
    return false;
  }

  Flow block(const std::vector<Stmt>& stmts) {
    for (const Stmt& s : stmts) {
      Flow f = stmt(s);
      // Tested before the flow, because a statement can give Next although an expression in it
      // panicked, such as the position in a Set.
      if (panicking_) return Flow::Panic;
      if (f != Flow::Next || !fault_.empty()) return f;
    }
    return Flow::Next;
  }

  // A loop body's flow as the loop sees it: true when the loop must stop.
  bool loopBody(const Stmt& s, Flow* out) {
    Flow f = block(s.body);
    *out = Flow::Next;
    if (f == Flow::Return || f == Flow::Panic) {
      *out = f;
      return true;
    }
    // Break ends here and the enclosing block sees Next. Continue gives false, so the loop goes on
    // to its next turn.
    return f == Flow::Break || !fault_.empty();
  }

  Flow stmt(const Stmt& s) {
    // Return unwinds the blocks and loops. The old returned_ it exposes does no harm, since Run
    // drops the result of a faulted call.
    if (!tick()) return Flow::Return;
    switch (s.kind) {
      case Stmt::Kind::Let: {
        Slot slot{s.shape, {}};
        // An array without initializers starts as zeros; otherwise the values of the expressions
        // are joined in order, structs flattened.
        if (s.shape.kind == Shape::Kind::Array && s.exprs.empty()) {
          slot.values.assign(Width(p_, s.shape), 0);
        } else {
          for (const Expr& e : s.exprs) {
            Values v = value(e);
            slot.values.insert(slot.values.end(), v.begin(), v.end());
          }
        }
        if (stopped()) return Flow::Panic;
        if (slot.values.size() != Width(p_, s.shape)) fail("a let of the wrong width: " + s.name);
        // Stored only after the initializers ran, so they still see an earlier value of the same
        // name.
        frames_.back().names[s.name] = std::move(slot);
        return Flow::Next;
      }
      case Stmt::Kind::Set: {
        // The right side is evaluated before the position in the path.
        Values v = value(s.exprs[0]);
        if (stopped()) return Flow::Panic;
        Slot* slot = lookup(s.name);
        size_t at = 0, span = 0;
        Int leaf;
        if (slot == nullptr || !locate(slot->shape, s.path, &at, &span, &leaf)) return Flow::Next;
        if (span != v.size() || at + span > slot->values.size()) {
          fail("a store of the wrong width into " + s.name);
          return Flow::Next;
        }
        // The old value is read only now, so a change made to it by a call in the right side or in
        // the path counts.
        if (s.compound) v[0] = Binary(s.op, leaf, slot->values[at], v[0]);
        std::copy(v.begin(), v.end(), slot->values.begin() + static_cast<std::ptrdiff_t>(at));
        return Flow::Next;
      }
      case Stmt::Kind::If: {
        bool c = cond(s.cond[0]);
        if (stopped()) return Flow::Panic;
        return c ? block(s.body) : block(s.orElse);
      }
      case Stmt::Kind::For:
        for (int i = 0; i < s.count; ++i) {
          // The counter is written afresh from i each turn, so a store to it in the body does not
          // change the number of turns.
          frames_.back().names[s.name] = Slot{Shape{}, {static_cast<uint64_t>(i)}};
          Flow f;
          if (loopBody(s, &f)) return f;
        }
        return Flow::Next;
      case Stmt::Kind::While:
        // Here the counter itself drives the loop. It is stepped after the body, also after a
        // Continue, and the tick charges each turn even when the body is empty.
        frames_.back().names[s.name] = Slot{Shape{}, {0}};
        while (counter(s.name) < static_cast<uint64_t>(s.count) && fault_.empty()) {
          Flow f;
          if (loopBody(s, &f)) return f;
          Slot* c = lookup(s.name);
          c->values[0] = Wrap(Int::I32, c->values[0] + 1);
          if (!tick()) break;
        }
        return Flow::Next;
      case Stmt::Kind::Break:
        return Flow::Break;
      case Stmt::Kind::Continue:
        return Flow::Continue;
      case Stmt::Kind::Print: {
        uint64_t v = expr(s.exprs[0]);
        // Keeps a value cut short by a panic from being printed.
        if (stopped()) return Flow::Panic;
        lines_.push_back(Decimal(s.exprs[0].type, v));
        return Flow::Next;
      }
      case Stmt::Kind::Return:
        returned_ = value(s.exprs[0]);
        return panicking_ ? Flow::Panic : Flow::Return;
      case Stmt::Kind::Panic:
        panicking_ = true;
        reason_ = s.texts.empty() ? "" : s.texts[0];
        return Flow::Panic;
      case Stmt::Kind::Defer:
      case Stmt::Kind::Recover:
        // Registered only when reached, and once for each time it is reached. The pointer leads
        // into the program's tree, which must outlive the run.
        frames_.back().defers.push_back(&s);
        return Flow::Next;
    }
    return Flow::Next;
  }

  const Program& p_;
  Frame globals_;
  std::vector<Frame> frames_;
  std::vector<std::string> lines_;
  // Carries a value from a Return statement to call, which must take it before anything else runs.
  Values returned_;
  bool panicking_ = false;
  std::string reason_;
  // One count for all probes together, not one per call.
  int64_t steps_ = 0;
  std::string fault_;
};

}  // namespace

Outcome Evaluate(const Program& p) { return Machine(p).Run(); }

}  // namespace ryn::genprog
