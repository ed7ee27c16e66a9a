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

// Parentheses keep a negative value whole after an operator: subtracting -5 from a gives `a -
// (-5)`, not two minus signs in a row.
std::string Literal(Int t, uint64_t v) {
  std::string text = Decimal(t, v);
  return text[0] == '-' ? "(" + text + ")" : text;
}

// Remainders come lowest digit first, so each goes in at the front: 10 in base 2 yields 0, 1, 0, 1
// and reads "1010". Zero returns early because the loop would leave its text empty. The digit
// table limits base to 16.
std::string Digits(uint64_t v, unsigned base, bool upper) {
  if (v == 0) return "0";
  std::string out;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (; v != 0; v /= base) out.insert(out.begin(), digits[v % base]);
  return out;
}

// A literal written in the form asked: decimal, hexadecimal, with a
// leading zero (still decimal), with underscores, binary or octal; a
// negative value is the magnitude after a minus sign.
std::string Written(Int t, uint64_t v, Form form) {
  // The sign test below reads bit 63, so v must first be brought into the range of t.
  v = Wrap(t, v);
  const bool neg = IsSigned(t) && static_cast<int64_t>(v) < 0;
  // Unsigned negation also works for the most negative 64-bit value, whose magnitude 2^63 does not
  // fit in int64_t.
  const uint64_t mag = neg ? 0 - v : v;
  std::string text;
  switch (form) {
    case Form::Decimal: text = std::to_string(mag); break;
    // The low two bits of the value choose the spelling, so one seed always gives the same text:
    // bit 1 the prefix, bit 0 the digit case. 10 is written 0Xa, 11 is 0XB, 12 is 0xc and 13 is
    // 0xD.
    case Form::Hex: text = ((mag & 2) != 0 ? "0X" : "0x") + Digits(mag, 16, (mag & 1) != 0); break;
    case Form::LeadingZero: text = "0" + std::to_string(mag); break;
    case Form::Underscore: {
      std::string d = std::to_string(mag);
      // Under four digits there is no thousands group to split, so a leading zero makes room for
      // the underscore: 42 becomes 0_42.
      if (d.size() < 4) {
        text = "0_" + d;
        break;
      }
      for (size_t i = 0; i < d.size(); ++i) {
        // An underscore goes in wherever a multiple of three digits remains: 1234567 becomes
        // 1_234_567. The test for i > 0 keeps 123456 from starting with one.
        if (i > 0 && (d.size() - i) % 3 == 0) text += '_';
        text += d[i];
      }
      break;
    }
    case Form::Binary: text = "0b" + Digits(mag, 2, false); break;
    case Form::Octal: text = "0o" + Digits(mag, 8, false); break;
  }
  // No parentheses here, unlike Literal: this text is used only in global initialisers, where no
  // operator stands before it.
  return neg ? "-" + text : text;
}

// Structs list only field types, so names come from the position. Declarations, literals, places
// and printed results must all use this function to agree.
std::string FieldName(int i) { return "f" + std::to_string(i); }

// Turns one Program into source text. Rendering an expression has a side effect, since expr
// records in helpers_ each division or remainder helper it calls, and Source later writes those
// helpers out. A Writer therefore serves one program.
class Writer {
 public:
  explicit Writer(const Program& p) : p_(p) {}

  std::string Source() {
    std::string body;
    // Function bodies are rendered before the rest, though they come late in the output, because
    // helpers_ is complete only after expr has seen them all. Globals and main add no helpers.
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
    for (const Global& g : p_.globals) out += global(g);
    if (!p_.globals.empty()) out += "\n";
    // The set holds each pair of operation and type once and in a fixed order, so no helper is
    // defined twice. The name built here must match the one expr writes at the call.
    for (const auto& [op, t] : helpers_) {
      std::string name = std::string(op == BinOp::Div ? "div_" : "rem_") + std::string(Name(t));
      std::string ty(Name(t));
      // A zero divisor gives back the dividend for both operations: 7 / 0 and 7 % 0 are both 7.
      // The expected output has to follow the same rule, or the runner reports a mismatch.
      out += "fn " + name + "(a: " + ty + ", b: " + ty + ") " + ty + " {\n    if b == 0 { return a }\n";
      // The most negative value over -1 overflows the divide instruction:
      // the guard gives the wrapped quotient, and remainder 0.
      if (IsSigned(t)) out += std::string("    if b == -1 { return ") + (op == BinOp::Div ? "0 - a" : "0") + " }\n";
      out += "    return a " + std::string(OpText(op)) + " b\n}\n\n";
    }
    return out + body + main;
  }

 private:
  std::string global(const Global& g) {
    size_t next = 0;
    // Hands out the global's values in order, each with the form at the same index, so forms must
    // be at least as long as values. Once the values run out, the rest are "0".
    auto lit = [&](Int t) {
      std::string text = next < g.values.size() ? Written(t, g.values[next], g.forms[next]) : "0";
      ++next;
      return text;
    };
    std::string head = std::string(g.mutable_ ? "mut " : "con ") + g.name;
    const Shape& s = g.shape;
    switch (s.kind) {
      case Shape::Kind::Int:
        return head + ": " + std::string(Name(s.type)) + " = " + lit(s.type) + "\n";
      case Shape::Kind::Struct:
        return head + ": " + s.strct + " = " + structLit(s.strct, lit) + "\n";
      case Shape::Kind::Array:
        return head + " = " + arrayLit(s, 0, [&] {
                 return s.strct.empty() ? lit(s.type) : structLit(s.strct, lit);
               }) + "\n";
    }
    return "";
  }

  template <typename F>
  std::string structLit(const std::string& name, F&& field) {
    // Calls `field` once per field in declaration order, which the callers' running counters rely
    // on. An unknown struct name gives a literal without fields.
    const Struct* def = p_.FindStruct(name);
    std::string out = name + "{ ";
    for (size_t i = 0; def != nullptr && i < def->fields.size(); ++i) {
      out += (i == 0 ? "" : ", ") + FieldName(static_cast<int>(i)) + ": " + field(def->fields[i]);
    }
    return out + " }";
  }

  // Leaves out the dimensions before `from`: for dims 2 and 3 of i32, 0 gives [2][3]i32 and 1
  // gives [3]i32.
  std::string arrayType(const Shape& s, size_t from) {
    std::string out;
    for (size_t k = from; k < s.dims.size(); ++k) out += "[" + std::to_string(s.dims[k]) + "]";
    return out + (s.strct.empty() ? std::string(Name(s.type)) : s.strct);
  }

  // `[N]T[e, …]`, nested for an array of arrays; `elem` gives each
  // innermost element's text in order.
  template <typename F>
  std::string arrayLit(const Shape& s, size_t dim, F&& elem) {
    // Every level repeats its own type, as in [2][2]i32[[2]i32[a, b], [2]i32[c, d]]. There must be
    // at least one dimension, since dims[dim] is read at once.
    std::string out = arrayType(s, dim) + "[";
    for (int i = 0; i < s.dims[dim]; ++i) {
      out += i == 0 ? "" : ", ";
      // The same `elem` is passed down by reference, so its counter runs on from one row to the
      // next.
      out += dim + 1 < s.dims.size() ? arrayLit(s, dim + 1, elem) : elem();
    }
    return out + "]";
  }

  std::string place(const std::string& name, const std::vector<Step>& path) {
    std::string out = name;
    for (const Step& step : path) {
      if (step.field) {
        out += "." + FieldName(step.index);
      } else if (!step.dyn.empty()) {
        // The remainder is taken unsigned so that a negative index cannot give a negative result:
        // -1 read as 4294967295, with length 4, selects element 3. The length must not be 0.
        out += "[i32(u32(" + expr(step.dyn[0]) + ") % " + std::to_string(step.length) + ")]";
      } else {
        // Neither a constant nor a loop counter is reduced here, so both must already lie within
        // the array.
        out += "[" + (step.loop.empty() ? std::to_string(step.index) : step.loop) + "]";
      }
    }
    return out;
  }

  std::string expr(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Lit:
        return Literal(e.type, e.value);
      case Expr::Kind::Var:
      case Expr::Kind::Place:
        return place(e.name, e.path);
      case Expr::Kind::Loop:
        // Loop counters are i32 in the source, so any other type needs a conversion, such as
        // u8(i).
        return e.type == Int::I32 ? e.name : std::string(Name(e.type)) + "(" + e.name + ")";
      case Expr::Kind::Bin: {
        std::string l = expr(e.kids[0]), r = expr(e.kids[1]);
        if (e.op == BinOp::Div || e.op == BinOp::Rem) {
          // Without this entry the call below would name a function that Source never defines.
          helpers_.insert({e.op, e.type});
          return std::string(e.op == BinOp::Div ? "div_" : "rem_") + std::string(Name(e.type)) + "(" + l + ", " + r +
                 ")";
        }
        if (e.op == BinOp::Shl || e.op == BinOp::Shr) {
          // The mask keeps the count below the width, which holds for widths that are powers of
          // two: for 32 bits, 35 & 31 shifts by 3.
          r = "(" + r + " & " + std::to_string(Bits(e.type) - 1) + ")";
        }
        // Parentheses around every operation make the tree alone decide the grouping, whatever
        // precedence Ryn gives its operators.
        return "(" + l + " " + OpText(e.op) + " " + r + ")";
      }
      case Expr::Kind::Cast:
        return std::string(Name(e.type)) + "(" + expr(e.kids[0]) + ")";
      case Expr::Kind::Call: {
        std::string out = e.name + "(";
        for (size_t i = 0; i < e.kids.size(); ++i) out += (i == 0 ? "" : ", ") + expr(e.kids[i]);
        return out + ")";
      }
      case Expr::Kind::StructLit: {
        size_t next = 0;
        // The field type is ignored because each child expression carries its own; missing
        // children become "0".
        return structLit(e.strct, [&](Int) { return next < e.kids.size() ? expr(e.kids[next++]) : "0"; });
      }
    }
    return "?";
  }

  std::string cond(const Cond& c) {
    switch (c.kind) {
      case Cond::Kind::Cmp:
        // A comparison needs no parentheses of its own, since And, Or and Not wrap their operands.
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

  // Widening to 64 bits lets two print functions serve every integer width. The empty println ends
  // the line after the value.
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
        if (s.shape.kind == Shape::Kind::Int) {
          line(out, depth, "mut " + s.name + ": " + std::string(Name(s.shape.type)) + " = " + expr(s.exprs[0]));
        } else if (s.shape.kind == Shape::Kind::Struct) {
          line(out, depth, "mut " + s.name + ": " + s.shape.strct + " = " + expr(s.exprs[0]));
        } else if (s.exprs.empty()) {
          line(out, depth, "mut " + s.name + " = " + arrayType(s.shape, 0) + "[]");
        } else {
          size_t next = 0;
          // Expressions fill the innermost elements in order, and a list that is too short is
          // padded with "0".
          line(out, depth, "mut " + s.name + " = " + arrayLit(s.shape, 0, [&] {
                             return next < s.exprs.size() ? expr(s.exprs[next++]) : std::string("0");
                           }));
        }
        return;
      case Stmt::Kind::Set: {
        std::string rhs = expr(s.exprs[0]);
        if (!s.compound) {
          line(out, depth, place(s.name, s.path) + " = " + rhs);
          return;
        }
        // The mask width comes from the right-hand expression, so its type must be that of the
        // place assigned.
        Int leaf = s.exprs[0].type;
        if (s.op == BinOp::Shl || s.op == BinOp::Shr) rhs = "(" + rhs + " & " + std::to_string(Bits(leaf) - 1) + ")";
        line(out, depth, place(s.name, s.path) + " " + OpText(s.op) + "= " + rhs);
        return;
      }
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
        // The step comes last in the body, so a Continue belonging to this loop would skip it and
        // the count would not advance.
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
      case Stmt::Kind::Panic:
        // The text goes between the quotes unchanged, so it must need no escaping.
        line(out, depth, "panic \"" + (s.texts.empty() ? std::string() : s.texts[0]) + "\"");
        return;
      case Stmt::Kind::Defer:
        line(out, depth, "defer {");
        block(s.body, out, depth + 1);
        line(out, depth, "}");
        return;
      case Stmt::Kind::Recover:
        line(out, depth, "defer {");
        line(out, depth + 1, "recover(" + s.name + ") {");
        // Texts pair with expressions by index, and the last expression is the fallback: two texts
        // and three expressions give two tests and a final return. Adding 1 to i, rather than
        // subtracting from size(), avoids unsigned wraparound when there are no expressions.
        for (size_t i = 0; i < s.texts.size() && i + 1 < s.exprs.size(); ++i) {
          line(out, depth + 2, "if " + s.name + " == \"" + s.texts[i] + "\" { return " + expr(s.exprs[i]) + " }");
        }
        if (!s.exprs.empty()) line(out, depth + 2, "return " + expr(s.exprs.back()));
        line(out, depth + 1, "}");
        line(out, depth, "}");
        return;
    }
  }

  void function(const Function& f, std::string& out) {
    std::string head = "fn " + f.name + "(";
    for (size_t i = 0; i < f.params.size(); ++i) {
      const Param& prm = f.params[i];
      head += (i == 0 ? "" : ", ") + prm.name + ": " + (prm.strct.empty() ? std::string(Name(prm.type)) : prm.strct);
    }
    line(out, 0, head + ") " + (f.resultStruct.empty() ? std::string(Name(f.result)) : f.resultStruct) + " {");
    block(f.body, out, 1);
    line(out, 0, "}");
    out += "\n";
  }

  // Each probe becomes a constant k0, k1 and so on, holding the result of its call, followed by
  // prints of that result. This printed text is what the runner compares with the evaluator.
  std::string mainFn() {
    std::string out;
    line(out, 0, "fn main() !u8 {");
    int n = 0;
    for (const Probe& probe : p_.probes) {
      const Function* f = p_.Find(probe.fn);
      // A probe whose function is gone or takes another number of arguments is dropped whole; n
      // does not advance, so the numbering has no gap.
      if (f == nullptr || f->params.size() != probe.args.size()) continue;
      std::string call = f->name + "(";
      std::string k = "k" + std::to_string(n);
      for (size_t i = 0; i < probe.args.size(); ++i) {
        const Param& prm = f->params[i];
        const std::vector<uint64_t>& a = probe.args[i];
        std::string arg;
        if (prm.strct.empty()) {
          arg = Literal(prm.type, a.empty() ? 0 : a[0]);
        } else {
          size_t next = 0;
          // Values fill the struct's fields in order, with 0 for those missing.
          arg = structLit(prm.strct, [&](Int t) { return Literal(t, next < a.size() ? a[next++] : 0); });
        }
        // A known call keeps its literals as arguments. Otherwise each goes through a local named
        // after probe and position, so k3_1 is the second argument of k3.
        if (!probe.known) {
          // A run-time value: a mutable local the call reads.
          std::string local = k + "_" + std::to_string(i);
          std::string type = prm.strct.empty() ? std::string(Name(prm.type)) : prm.strct;
          line(out, 1, "mut " + local + ": " + type + " = " + arg);
          arg = local;
        }
        call += (i == 0 ? "" : ", ") + arg;
      }
      call += ")";
      line(out, 1, "con " + k + (probe.known ? " = known " : " = ") + call);
      if (f->resultStruct.empty()) {
        print(out, 1, k, f->result);
      } else if (const Struct* s = p_.FindStruct(f->resultStruct)) {
        // A struct result is printed one field at a time, in declaration order.
        for (size_t i = 0; i < s->fields.size(); ++i) print(out, 1, k + "." + FieldName(static_cast<int>(i)), s->fields[i]);
      }
      ++n;
    }
    // The runner counts any status but 0 as a mismatch before it looks at the output.
    line(out, 1, "return Ok(0)");
    line(out, 0, "}");
    return out;
  }

  // Held by reference, so the program must outlive the Writer.
  const Program& p_;
  // Filled by expr, read by Source.
  std::set<std::pair<BinOp, Int>> helpers_;
};

}  // namespace

// A new Writer for each call keeps one program's helpers out of the next, and the runner's threads
// share no Writer state.
std::string Render(const Program& p) { return Writer(p).Source(); }

}  // namespace ryn::genprog
