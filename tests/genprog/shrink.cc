// The shrinker: tries small edits of a failing program, largest cuts first
// (a probe, a function, a statement, then an expression replaced by a
// literal or by one of its operands, a recursion made shallower), and keeps each edit after which the
// program is still well formed and still fails the same way.
#include "shrink.h"

namespace ryn::genprog {

namespace {

// One kind of edit, applied to the n-th place it fits in a fixed walk of
// the program; false when the walk has fewer places.
enum class Edit {
  DropProbe,
  DropFunction,
  DropGlobal,
  DropStruct,
  DropStmt,
  InlineThen,
  InlineElse,
  FewerTrips,
  ExprToZero,
  ExprToLeft,
  ExprToRight,
  ExprToInner,
  CondToKid,
  ArgToZero,
  Shallower,
};
constexpr Edit kEdits[] = {Edit::DropProbe,  Edit::DropFunction, Edit::DropGlobal,  Edit::DropStruct, Edit::DropStmt,
                           Edit::InlineThen, Edit::InlineElse,   Edit::FewerTrips,  Edit::ExprToZero, Edit::ExprToLeft,
                           Edit::ExprToRight, Edit::ExprToInner, Edit::CondToKid,   Edit::ArgToZero,
                           Edit::Shallower};

class Editor {
 public:
  Editor(Edit edit, int target) : edit_(edit), target_(target) {}

  bool Apply(Program& p) {
    switch (edit_) {
      case Edit::DropProbe:
        return drop(p.probes);
      case Edit::DropFunction:
        return drop(p.functions);
      case Edit::DropGlobal:
        return drop(p.globals);
      case Edit::DropStruct:
        // Only the last struct: the others are named by position.
        if (target_ != 0 || p.structs.empty()) return false;
        p.structs.pop_back();
        return true;
      case Edit::ArgToZero:
        for (Probe& probe : p.probes) {
          for (std::vector<uint64_t>& arg : probe.args) {
            for (uint64_t& a : arg) {
              if (a != 0 && hit()) {
                a = 0;
                return true;
              }
            }
          }
        }
        return false;
      default:
        for (Function& f : p.functions) {
          p_ = &p;
          if (stmts(f.body, true)) return true;
        }
        return false;
    }
  }

 private:
  bool hit() { return seen_++ == target_; }

  template <typename T>
  bool drop(std::vector<T>& list) {
    if (target_ < 0 || static_cast<size_t>(target_) >= list.size()) return false;
    list.erase(list.begin() + target_);
    return true;
  }

  bool stmts(std::vector<Stmt>& list, bool functionBody) {
    for (size_t i = 0; i < list.size(); ++i) {
      Stmt& s = list[i];
      const bool last = functionBody && i + 1 == list.size();
      if (edit_ == Edit::DropStmt && !last && hit()) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
      if ((edit_ == Edit::InlineThen || edit_ == Edit::InlineElse) && s.kind == Stmt::Kind::If && hit()) {
        std::vector<Stmt> kept = edit_ == Edit::InlineThen ? s.body : s.orElse;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), kept.begin(), kept.end());
        return true;
      }
      if (edit_ == Edit::FewerTrips && (s.kind == Stmt::Kind::For || s.kind == Stmt::Kind::While) && s.count > 1 &&
          hit()) {
        s.count = 1;
        return true;
      }
      for (Expr& e : s.exprs) {
        if (expr(e)) return true;
      }
      for (Cond& c : s.cond) {
        if (cond(c)) return true;
      }
      if (stmts(s.body, false) || stmts(s.orElse, false)) return true;
    }
    return false;
  }

  bool cond(Cond& c) {
    if (edit_ == Edit::CondToKid && !c.kids.empty() && hit()) {
      Cond kid = c.kids[0];
      c = std::move(kid);
      return true;
    }
    for (Expr& e : c.operands) {
      if (expr(e)) return true;
    }
    for (Cond& k : c.kids) {
      if (cond(k)) return true;
    }
    return false;
  }

  bool expr(Expr& e) {
    switch (edit_) {
      case Edit::ExprToZero:
        if (e.IsStruct()) {
          // A struct becomes a literal of zeros.
          const Struct* def = p_->FindStruct(e.strct);
          bool zeros = e.kind == Expr::Kind::StructLit;
          for (const Expr& k : e.kids) zeros = zeros && k.kind == Expr::Kind::Lit && k.value == 0;
          if (def != nullptr && !zeros && hit()) {
            std::string strct = e.strct;
            e = Expr{};
            e.kind = Expr::Kind::StructLit;
            e.strct = strct;
            for (Int t : def->fields) {
              Expr z;
              z.type = t;
              e.kids.push_back(z);
            }
            return true;
          }
        } else if (!(e.kind == Expr::Kind::Lit && e.value == 0) && hit()) {
          Int t = e.type;
          e = Expr{};
          e.type = t;
          return true;
        }
        break;
      case Edit::ExprToLeft:
      case Edit::ExprToRight:
        if (e.kind == Expr::Kind::Bin && hit()) {
          Expr kid = e.kids[edit_ == Edit::ExprToLeft ? 0 : 1];
          e = std::move(kid);
          return true;
        }
        break;
      case Edit::ExprToInner:
        // A cast of something of the same type, or a call whose argument
        // has the call's type, becomes that operand.
        if ((e.kind == Expr::Kind::Cast || e.kind == Expr::Kind::Call) && !e.kids.empty() && hit()) {
          for (Expr& k : e.kids) {
            if (k.type == e.type && k.strct == e.strct) {
              Expr kid = k;
              e = std::move(kid);
              return true;
            }
          }
          return false;
        }
        break;
      case Edit::Shallower:
        // A remainder by a literal is how a recursion bounds its depth:
        // half the divisor is half the depth.
        if (e.kind == Expr::Kind::Bin && e.op == BinOp::Rem && e.kids.size() == 2 &&
            e.kids[1].kind == Expr::Kind::Lit && e.kids[1].value > 2 &&
            (!IsSigned(e.type) || static_cast<int64_t>(e.kids[1].value) > 2) && hit()) {
          e.kids[1].value /= 2;
          return true;
        }
        break;
      default:
        break;
    }
    for (Expr& k : e.kids) {
      if (expr(k)) return true;
    }
    return false;
  }

  Edit edit_;
  int target_;
  const Program* p_ = nullptr;
  int seen_ = 0;
};

}  // namespace

Program Shrink(const Program& failing, const std::function<bool(const Program&)>& stillFails, int attempts) {
  Program best = failing;
  bool progress = true;
  while (progress && attempts > 0) {
    progress = false;
    for (Edit edit : kEdits) {
      for (int target = 0; attempts > 0;) {
        Program candidate = best;
        if (!Editor(edit, target).Apply(candidate)) break;
        if (!WellFormed(candidate) || !Evaluate(candidate).fault.empty()) {
          ++target;
          continue;
        }
        --attempts;
        if (stillFails(candidate)) {
          best = std::move(candidate);
          progress = true;
          // The same place now holds what followed it.
          continue;
        }
        ++target;
      }
    }
  }
  return best;
}

}  // namespace ryn::genprog
