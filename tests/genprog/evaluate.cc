// The evaluator: runs a generated program on its tree, with its own integer
// rules, and gives the lines it prints. It shares nothing with the
// compiler, so that a disagreement points at one of the two.
#include <map>

#include "program.h"

namespace ryn::genprog {

namespace {

// Statements, expressions and calls run before the evaluator gives up; the
// generator keeps every program far below it.
constexpr int64_t kStepBudget = 5'000'000;

struct Slot {
  Int type = Int::I32;
  std::vector<uint64_t> values;  // one for an integer, else the fields or elements
};

using Frame = std::map<std::string, Slot, std::less<>>;

enum class Flow { Next, Break, Continue, Return };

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
      // The guard: a zero divisor gives the dividend back.
      if (b == 0) return a;
      const bool div = op == BinOp::Div;
      if (!sign) return Wrap(t, div ? a / b : a % b);
      const auto sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
      // The most negative value over -1 wraps to itself, remainder 0.
      if (sb == -1) return div ? Wrap(t, 0 - a) : 0;
      return Wrap(t, static_cast<uint64_t>(div ? sa / sb : sa % sb));
    }
    case BinOp::And: return Wrap(t, a & b);
    case BinOp::Or: return Wrap(t, a | b);
    case BinOp::Xor: return Wrap(t, a ^ b);
    case BinOp::Shl: return Wrap(t, a << (b & mask));
    case BinOp::Shr:
      if (sign) return Wrap(t, static_cast<uint64_t>(static_cast<int64_t>(a) >> (b & mask)));
      return Wrap(t, a >> (b & mask));
  }
  return 0;
}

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

class Machine {
 public:
  explicit Machine(const Program& p) : p_(p) {
    for (const Global& g : p.globals) globals_[g.name] = Slot{g.type, {Wrap(g.type, g.value)}};
  }

  Outcome Run() {
    Outcome out;
    for (const Probe& probe : p_.probes) {
      const Function* f = p_.Find(probe.fn);
      if (f == nullptr || f->params.size() != probe.args.size()) {
        fail("probe of an unknown function " + probe.fn);
        break;
      }
      std::vector<uint64_t> args;
      for (size_t i = 0; i < probe.args.size(); ++i) args.push_back(Wrap(f->params[i].type, probe.args[i]));
      uint64_t v = call(*f, args);
      if (!fault_.empty()) break;
      lines_.push_back(Decimal(f->result, v));
    }
    out.lines = std::move(lines_);
    out.fault = fault_;
    return out;
  }

 private:
  void fail(std::string why) {
    if (fault_.empty()) fault_ = std::move(why);
  }
  bool tick() {
    if (++steps_ > kStepBudget) fail("step budget exceeded");
    return fault_.empty();
  }

  Slot* lookup(std::string_view name) {
    if (!frames_.empty()) {
      if (auto it = frames_.back().find(name); it != frames_.back().end()) return &it->second;
    }
    if (auto it = globals_.find(name); it != globals_.end()) return &it->second;
    fail("no value for " + std::string(name));
    return nullptr;
  }
  uint64_t counter(std::string_view name) {
    Slot* s = lookup(name);
    return s == nullptr || s->values.empty() ? 0 : s->values[0];
  }

  uint64_t call(const Function& f, const std::vector<uint64_t>& args) {
    if (frames_.size() > 64) {
      fail("calls nested too deep");
      return 0;
    }
    Frame frame;
    for (size_t i = 0; i < f.params.size() && i < args.size(); ++i) {
      frame[f.params[i].name] = Slot{f.params[i].type, {args[i]}};
    }
    frames_.push_back(std::move(frame));
    returned_ = 0;
    Flow flow = block(f.body);
    uint64_t result = returned_;
    frames_.pop_back();
    if (flow != Flow::Return) fail(f.name + " ends without returning");
    return Wrap(f.result, result);
  }

  uint64_t expr(const Expr& e) {
    if (!tick()) return 0;
    switch (e.kind) {
      case Expr::Kind::Lit:
        return Wrap(e.type, e.value);
      case Expr::Kind::Var: {
        Slot* s = lookup(e.name);
        return s == nullptr || s->values.empty() ? 0 : Wrap(e.type, s->values[0]);
      }
      case Expr::Kind::Loop:
        return Wrap(e.type, counter(e.name));
      case Expr::Kind::Bin:
        return Binary(e.op, e.type, expr(e.kids[0]), expr(e.kids[1]));
      case Expr::Kind::Cast:
        return Wrap(e.type, expr(e.kids[0]));
      case Expr::Kind::Call: {
        const Function* f = p_.Find(e.name);
        if (f == nullptr) {
          fail("call of an unknown function " + e.name);
          return 0;
        }
        std::vector<uint64_t> args;
        for (const Expr& a : e.kids) args.push_back(expr(a));
        return call(*f, args);
      }
      case Expr::Kind::Field:
      case Expr::Kind::Elem: {
        Slot* s = lookup(e.name);
        if (s == nullptr) return 0;
        size_t at = e.loop.empty() ? static_cast<size_t>(e.index) : counter(e.loop);
        if (at >= s->values.size()) {
          fail("position out of range in " + e.name);
          return 0;
        }
        return Wrap(e.type, s->values[at]);
      }
    }
    return 0;
  }

  bool cond(const Cond& c) {
    switch (c.kind) {
      case Cond::Kind::Cmp:
        return Compare(c.op, c.operands[0].type, expr(c.operands[0]), expr(c.operands[1]));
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
      if (f != Flow::Next || !fault_.empty()) return f;
    }
    return Flow::Next;
  }

  Flow loopBody(const Stmt& s, bool* stop) {
    Flow f = block(s.body);
    if (f == Flow::Return) return f;
    if (f == Flow::Break) *stop = true;
    return Flow::Next;
  }

  Flow stmt(const Stmt& s) {
    if (!tick()) return Flow::Return;
    switch (s.kind) {
      case Stmt::Kind::Let: {
        uint64_t v = expr(s.exprs[0]);
        frames_.back()[s.name] = Slot{s.type, {v}};
        return Flow::Next;
      }
      case Stmt::Kind::LetStruct:
      case Stmt::Kind::LetArray: {
        Slot slot{s.type, {}};
        for (const Expr& e : s.exprs) slot.values.push_back(expr(e));
        frames_.back()[s.name] = std::move(slot);
        return Flow::Next;
      }
      case Stmt::Kind::Set:
      case Stmt::Kind::SetGlobal: {
        uint64_t v = expr(s.exprs[0]);
        if (Slot* slot = lookup(s.name)) slot->values[0] = Wrap(slot->type, v);
        return Flow::Next;
      }
      case Stmt::Kind::SetField:
      case Stmt::Kind::SetElem: {
        uint64_t v = expr(s.exprs[0]);
        Slot* slot = lookup(s.name);
        if (slot == nullptr) return Flow::Next;
        size_t at = s.loop.empty() ? static_cast<size_t>(s.index) : counter(s.loop);
        if (at >= slot->values.size()) {
          fail("position out of range in " + s.name);
          return Flow::Next;
        }
        slot->values[at] = v;
        return Flow::Next;
      }
      case Stmt::Kind::If:
        return cond(s.cond[0]) ? block(s.body) : block(s.orElse);
      case Stmt::Kind::For:
        for (int i = 0; i < s.count; ++i) {
          frames_.back()[s.name] = Slot{Int::I32, {static_cast<uint64_t>(i)}};
          bool stop = false;
          if (loopBody(s, &stop) == Flow::Return) return Flow::Return;
          if (stop || !fault_.empty()) break;
        }
        return Flow::Next;
      case Stmt::Kind::While:
        frames_.back()[s.name] = Slot{Int::I32, {0}};
        while (counter(s.name) < static_cast<uint64_t>(s.count) && fault_.empty()) {
          bool stop = false;
          if (loopBody(s, &stop) == Flow::Return) return Flow::Return;
          if (stop) break;
          Slot* c = lookup(s.name);
          c->values[0] = Wrap(Int::I32, c->values[0] + 1);
          if (!tick()) break;
        }
        return Flow::Next;
      case Stmt::Kind::Break:
        return Flow::Break;
      case Stmt::Kind::Continue:
        return Flow::Continue;
      case Stmt::Kind::Print:
        lines_.push_back(Decimal(s.exprs[0].type, expr(s.exprs[0])));
        return Flow::Next;
      case Stmt::Kind::Return:
        returned_ = expr(s.exprs[0]);
        return Flow::Return;
    }
    return Flow::Next;
  }

  const Program& p_;
  Frame globals_;
  std::vector<Frame> frames_;
  std::vector<std::string> lines_;
  uint64_t returned_ = 0;
  int64_t steps_ = 0;
  std::string fault_;
};

}  // namespace

Outcome Evaluate(const Program& p) { return Machine(p).Run(); }

}  // namespace ryn::genprog
