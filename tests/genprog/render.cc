// Writes a generated program as Ryn source. Guarded division and remainder
// call one small function per type, so that the guard cannot be cut away
// from its division; shift counts are masked below the width in place.
#include <set>

#include "program.h"

namespace ryn::genprog {

namespace {

const char* OpText(BinOp op) {
  switch (op) {
    case BinOp::Add: return "+";
    case BinOp::Sub: return "-";
    case BinOp::Mul: return "*";
    case BinOp::Div: return "/";
    case BinOp::Rem: return "%";
    case BinOp::And: return "&";
    case BinOp::Or: return "|";
    case BinOp::Xor: return "^";
    case BinOp::Shl: return "<<";
    case BinOp::Shr: return ">>";
  }
  return "?";
}

const char* CmpText(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "==";
    case CmpOp::Ne: return "!=";
    case CmpOp::Lt: return "<";
    case CmpOp::Le: return "<=";
    case CmpOp::Gt: return ">";
    case CmpOp::Ge: return ">=";
  }
  return "?";
}

std::string Literal(Int t, uint64_t v) {
  std::string text = Decimal(t, v);
  return text[0] == '-' ? "(" + text + ")" : text;
}

std::string FieldName(int i) { return "f" + std::to_string(i); }

class Writer {
 public:
  explicit Writer(const Program& p) : p_(p) {}

  std::string Source() {
    std::string body;
    for (const Function& f : p_.functions) function(f, body);
    std::string main = mainFn();
    std::string out = "// Generated from seed " + std::to_string(p_.seed) +
                      (p_.lastSeed > p_.seed ? " to " + std::to_string(p_.lastSeed) : "") + ".\n";
    out += "import { println, printInt, printUint } from \"@io\"\n\n";
    for (const Struct& s : p_.structs) {
      out += "struct " + s.name + " {\n";
      for (size_t i = 0; i < s.fields.size(); ++i) {
        out += "    " + FieldName(static_cast<int>(i)) + ": " + std::string(Name(s.fields[i])) + ",\n";
      }
      out += "}\n\n";
    }
    for (const Global& g : p_.globals) {
      out += std::string(g.mutable_ ? "mut " : "con ") + g.name + ": " + std::string(Name(g.type)) + " = " +
             Decimal(g.type, g.value) + "\n";
    }
    if (!p_.globals.empty()) out += "\n";
    for (const auto& [op, t] : helpers_) {
      std::string name = std::string(op == BinOp::Div ? "div_" : "rem_") + std::string(Name(t));
      std::string ty(Name(t));
      out += "fn " + name + "(a: " + ty + ", b: " + ty + ") " + ty + " {\n    if b == 0 { return a }\n    return a " +
             OpText(op) + " b\n}\n\n";
    }
    return out + body + main;
  }

 private:
  std::string expr(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Lit:
        return Literal(e.type, e.value);
      case Expr::Kind::Var:
        return e.name;
      case Expr::Kind::Loop:
        return e.type == Int::I32 ? e.name : std::string(Name(e.type)) + "(" + e.name + ")";
      case Expr::Kind::Bin: {
        std::string l = expr(e.kids[0]), r = expr(e.kids[1]);
        if (e.op == BinOp::Div || e.op == BinOp::Rem) {
          helpers_.insert({e.op, e.type});
          return std::string(e.op == BinOp::Div ? "div_" : "rem_") + std::string(Name(e.type)) + "(" + l + ", " + r +
                 ")";
        }
        if (e.op == BinOp::Shl || e.op == BinOp::Shr) {
          r = "(" + r + " & " + std::to_string(Bits(e.type) - 1) + ")";
        }
        return "(" + l + " " + OpText(e.op) + " " + r + ")";
      }
      case Expr::Kind::Cast:
        return std::string(Name(e.type)) + "(" + expr(e.kids[0]) + ")";
      case Expr::Kind::Call: {
        std::string out = e.name + "(";
        for (size_t i = 0; i < e.kids.size(); ++i) out += (i == 0 ? "" : ", ") + expr(e.kids[i]);
        return out + ")";
      }
      case Expr::Kind::Field:
        return e.name + "." + FieldName(e.index);
      case Expr::Kind::Elem:
        return e.name + "[" + (e.loop.empty() ? std::to_string(e.index) : e.loop) + "]";
    }
    return "?";
  }

  std::string cond(const Cond& c) {
    switch (c.kind) {
      case Cond::Kind::Cmp:
        return expr(c.operands[0]) + " " + CmpText(c.op) + " " + expr(c.operands[1]);
      case Cond::Kind::And:
        return "(" + cond(c.kids[0]) + ") && (" + cond(c.kids[1]) + ")";
      case Cond::Kind::Or:
        return "(" + cond(c.kids[0]) + ") || (" + cond(c.kids[1]) + ")";
      case Cond::Kind::Not:
        return "!(" + cond(c.kids[0]) + ")";
    }
    return "?";
  }

  void line(std::string& out, int depth, const std::string& text) {
    out.append(static_cast<size_t>(depth) * 4, ' ');
    out += text;
    out += '\n';
  }

  void print(std::string& out, int depth, const std::string& value, Int type) {
    if (IsSigned(type)) {
      line(out, depth, "printInt(i64(" + value + "))");
    } else {
      line(out, depth, "printUint(u64(" + value + "))");
    }
    line(out, depth, "println(\"\")");
  }

  void block(const std::vector<Stmt>& stmts, std::string& out, int depth) {
    for (const Stmt& s : stmts) stmt(s, out, depth);
  }

  void stmt(const Stmt& s, std::string& out, int depth) {
    switch (s.kind) {
      case Stmt::Kind::Let:
        line(out, depth, "mut " + s.name + ": " + std::string(Name(s.type)) + " = " + expr(s.exprs[0]));
        return;
      case Stmt::Kind::LetStruct: {
        const Struct& def = p_.structs[static_cast<size_t>(s.index)];
        std::string init = def.name + "{ ";
        for (size_t i = 0; i < s.exprs.size(); ++i) {
          init += (i == 0 ? "" : ", ") + FieldName(static_cast<int>(i)) + ": " + expr(s.exprs[i]);
        }
        line(out, depth, "mut " + s.name + ": " + def.name + " = " + init + " }");
        return;
      }
      case Stmt::Kind::LetArray: {
        std::string init = "[" + std::to_string(s.exprs.size()) + "]" + std::string(Name(s.type)) + "[";
        for (size_t i = 0; i < s.exprs.size(); ++i) init += (i == 0 ? "" : ", ") + expr(s.exprs[i]);
        line(out, depth, "mut " + s.name + " = " + init + "]");
        return;
      }
      case Stmt::Kind::Set:
      case Stmt::Kind::SetGlobal:
        line(out, depth, s.name + " = " + expr(s.exprs[0]));
        return;
      case Stmt::Kind::SetField:
        line(out, depth, s.name + "." + FieldName(s.index) + " = " + expr(s.exprs[0]));
        return;
      case Stmt::Kind::SetElem:
        line(out, depth,
             s.name + "[" + (s.loop.empty() ? std::to_string(s.index) : s.loop) + "] = " + expr(s.exprs[0]));
        return;
      case Stmt::Kind::If:
        line(out, depth, "if " + cond(s.cond[0]) + " {");
        block(s.body, out, depth + 1);
        if (!s.orElse.empty()) {
          line(out, depth, "} else {");
          block(s.orElse, out, depth + 1);
        }
        line(out, depth, "}");
        return;
      case Stmt::Kind::For:
        line(out, depth, "for " + s.name + " in 0.." + std::to_string(s.count) + " {");
        block(s.body, out, depth + 1);
        line(out, depth, "}");
        return;
      case Stmt::Kind::While:
        line(out, depth, "mut " + s.name + ": i32 = 0");
        line(out, depth, "for " + s.name + " < " + std::to_string(s.count) + " {");
        block(s.body, out, depth + 1);
        line(out, depth + 1, s.name + " = " + s.name + " + 1");
        line(out, depth, "}");
        return;
      case Stmt::Kind::Break:
        line(out, depth, "break");
        return;
      case Stmt::Kind::Continue:
        line(out, depth, "continue");
        return;
      case Stmt::Kind::Print:
        print(out, depth, expr(s.exprs[0]), s.exprs[0].type);
        return;
      case Stmt::Kind::Return:
        line(out, depth, "return " + expr(s.exprs[0]));
        return;
    }
  }

  void function(const Function& f, std::string& out) {
    std::string head = "fn " + f.name + "(";
    for (size_t i = 0; i < f.params.size(); ++i) {
      head += (i == 0 ? "" : ", ") + f.params[i].name + ": " + std::string(Name(f.params[i].type));
    }
    line(out, 0, head + ") " + std::string(Name(f.result)) + " {");
    block(f.body, out, 1);
    line(out, 0, "}");
    out += "\n";
  }

  std::string mainFn() {
    std::string out;
    line(out, 0, "fn main() !u8 {");
    int n = 0;
    for (const Probe& probe : p_.probes) {
      const Function* f = p_.Find(probe.fn);
      if (f == nullptr) continue;
      std::string call = f->name + "(";
      std::string k = "k" + std::to_string(n);
      for (size_t i = 0; i < probe.args.size(); ++i) {
        Int t = f->params[i].type;
        std::string arg = Literal(t, probe.args[i]);
        if (!probe.known) {
          // A run-time value: a mutable local the call reads.
          std::string local = k + "_" + std::to_string(i);
          line(out, 1, "mut " + local + ": " + std::string(Name(t)) + " = " + Decimal(t, probe.args[i]));
          arg = local;
        }
        call += (i == 0 ? "" : ", ") + arg;
      }
      call += ")";
      line(out, 1, "con " + k + (probe.known ? " = known " : " = ") + call);
      print(out, 1, k, f->result);
      ++n;
    }
    line(out, 1, "return Ok(0)");
    line(out, 0, "}");
    return out;
  }

  const Program& p_;
  std::set<std::pair<BinOp, Int>> helpers_;
};

}  // namespace

std::string Render(const Program& p) { return Writer(p).Source(); }

}  // namespace ryn::genprog
