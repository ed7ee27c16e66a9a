// The value query: the compile-time value of every expression kind, with
// the operators on compile-time values.
#include <cmath>
#include <string>

#include "token/float_lit.h"
#include "token/token.h"
#include "transform/helpers.h"
#include "transform/intern/format.h"
#include "transform/solver/analyzer.h"

namespace ryn::transform::solver {

using Tok = token::Kind;

namespace {
// The kinds answered within the value question itself (a literal made at its
// expected type, a type expression's denoted type, a chosen branch), out of
// line: they need room of their own, and the others are tail calls reached
// without saving registers.
[[gnu::noinline]] Step solveValueInPlace(Analyzer& an, ast::Expr* expr, int64_t env) {
  using NK = ast::NodeKind;
  // The pool holds types and values under the same kind of index, and an IntValue or FloatValue
  // keeps its number as text next to its type. That is why the literal cases below pass the
  // literal's text on unparsed and only have to settle which type goes with it.
  intern::Pool& pool = an.ctx().Pool;
  switch (expr->kind()) {
    case NK::IntLit: {
      // A literal takes the integer type its place expects, so that
      // compile-time arithmetic under an i64 expectation is done at i64.
      // Its type question picks the same type from the same expectation:
      // when it is answered, the value is made at its answer.
      if (std::optional<Index> known = an.answeredLiteralType(expr, env)) {
        return an.finish(pool.Intern(intern::IntValue{*known, ast::Cast<ast::IntLit>(expr)->Value}));
      }
      Index type = an.prim(intern::PrimKind::I32);
      // A blocked expectation is handed back before a type is picked; falling through would fix
      // the literal as i32 although its place may turn out to want another type. With an expected
      // i64 the text "7" becomes an i64 value. With an expected f64, or an expectation that failed
      // for good, it stays an i32.
      Expectation e = an.expectedType(expr, env);
      if (e.expected && !e.available && e.step.status == Status::Blocked) return e.step;
      if (e.available && e.type != 0) {
        if (const auto* p = pool.GetIf<intern::PrimitiveType>(e.type);
            p != nullptr && intern::IsIntKind(p->Kind)) {
          type = e.type;
        }
      }
      return an.finish(pool.Intern(intern::IntValue{type, ast::Cast<ast::IntLit>(expr)->Value}));
    }
    case NK::CharLit:
      // The character's number is written out in decimal, so a Value of 65 is stored as the text
      // "65" with the type Char, the same form an integer literal has.
      return an.finish(pool.Intern(intern::IntValue{an.prim(intern::PrimKind::Char),
                                                 std::to_string(ast::Cast<ast::CharLit>(expr)->Value)}));
    case NK::FloatLit: {
      if (std::optional<Index> known = an.answeredLiteralType(expr, env)) {
        return an.finish(pool.Intern(intern::FloatValue{*known, ast::Cast<ast::FloatLit>(expr)->Value}));
      }
      Index type = an.prim(intern::PrimKind::F64);
      // This is the integer rule with f64 as the fallback: a blocked expectation is passed on, and
      // an expected type replaces f64 when it is a float kind. An expected integer type leaves the
      // literal an f64.
      Expectation e = an.expectedType(expr, env);
      if (e.expected && !e.available && e.step.status == Status::Blocked) return e.step;
      if (e.available && e.type != 0) {
        if (const auto* p = pool.GetIf<intern::PrimitiveType>(e.type);
            p != nullptr && intern::IsFloatKind(p->Kind)) {
          type = e.type;
        }
      }
      return an.finish(pool.Intern(intern::FloatValue{type, ast::Cast<ast::FloatLit>(expr)->Value}));
    }
    case NK::StringLit:
      return an.finish(pool.Intern(intern::StringValue{ast::Cast<ast::StringLit>(expr)->Value}));
    case NK::BoolLit:
      return an.finish(an.boolVal(ast::Cast<ast::BoolLit>(expr)->Value));
    case NK::KnownExpr: {
      Answer v = an.need(ast::Cast<ast::KnownExpr>(expr)->Operand, env);
      if (!v.ok) return v.step;
      return an.finish(v.value);
    }
    case NK::IfStmt: {
      auto* s = ast::Cast<ast::IfStmt>(expr);
      // An if that binds a pattern has no value here. For the others just the chosen block is run,
      // so a branch not taken cannot make the whole expression fail. When the chosen side has no
      // block there is nothing to give, and the result is poisoned.
      if (s->Pattern != nullptr) return Step::Poisoned();
      auto b = an.chooseBranch(s, env);
      if (!b.ok) return b.step;
      if (b.block == nullptr) return Step::Poisoned();
      return an.execBlock(b.block, env);
    }
    case NK::ErrorExpr:
    case NK::StructExpr:
    case NK::EnumExpr:
    case NK::InterfaceExpr:
    case NK::PointerType:
    case NK::CPointerType:
    case NK::ArrayPointerType:
    case NK::ArrayType:
    case NK::TupleType:
    case NK::UnionType:
    case NK::OptionalType:
    case NK::ErrorUnionType:
    case NK::FnTypeExpr:
    case NK::CTwinType: {
      // The value of a type expression is the index of the type it denotes. Code that receives an
      // index tells the two apart with isValueKind, as solveTuple and solveBinary do.
      Answer t = an.needResolveType(expr, env);
      if (!t.ok) return t.step;
      return an.finish(t.value);
    }
    default:
      return Step::Poisoned();
  }
}
}  // namespace

// Picks the handler for the expression's kind. The handlers share one protocol: need() asks for
// the value of another expression, an Answer that is not ok carries the step to return, and
// finish() closes the question with a value. A new handler must pass a Blocked step on rather than
// turn it into poison, or a question that merely has to wait would count as failed.
Step Analyzer::solveValue(ast::Expr* expr, int64_t env) {
  if (expr == nullptr) return Step::Poisoned();
  using NK = ast::NodeKind;
  switch (expr->kind()) {
    case NK::TypeOfExpr:
      return solveTypeOf(ast::Cast<ast::TypeOfExpr>(expr), env);
    case NK::SizeOfExpr:
      return solveSizeAlign(ast::Cast<ast::SizeOfExpr>(expr)->Operand, env, false);
    case NK::AlignExpr:
      return solveSizeAlign(ast::Cast<ast::AlignExpr>(expr)->Operand, env, true);
    case NK::UnaryExpr:
      return solveUnary(ast::Cast<ast::UnaryExpr>(expr), env);
    case NK::BinaryExpr:
      return solveBinary(ast::Cast<ast::BinaryExpr>(expr), env);
    case NK::TupleExpr:
      return solveTuple(ast::Cast<ast::TupleExpr>(expr), env);
    case NK::ArrayLit:
      return solveSeq(ast::Cast<ast::ArrayLit>(expr), env);
    case NK::IndexExpr:
      return solveIndex(ast::Cast<ast::IndexExpr>(expr), env);
    case NK::FieldExpr:
      return solveFieldRead(ast::Cast<ast::FieldExpr>(expr), env);
    case NK::Ident:
      return solveIdent(ast::Cast<ast::Ident>(expr), env);
    case NK::StructLit:
      return solveStructLit(ast::Cast<ast::StructLit>(expr), env);
    case NK::CatchExpr:
      return solveCatch(ast::Cast<ast::CatchExpr>(expr), env);
    case NK::CallExpr:
      return solveCall(ast::Cast<ast::CallExpr>(expr), env);
    case NK::ArrowExpr:
      return buildClosureValue(ast::Cast<ast::ArrowExpr>(expr), env);
    case NK::Block:
      return execBlock(ast::Cast<ast::Block>(expr), env);
    default:
      // Literals, type expressions and a chosen branch, and every kind that
      // has no value (poisoned there).
      return solveValueInPlace(*this, expr, env);
  }
}

// Answers with the static type of the operand unless that is a union. For a union the operand's
// value is needed too, and the answer is the type that value has. If the union passes
// SingletonUnion, the value itself is the answer. An operand of type i32 therefore needs no
// compile-time value, while one of type `i32 | bool` does.
Step Analyzer::solveTypeOf(ast::TypeOfExpr* t, int64_t env) {
  Answer ty = needType(t->Operand, env);
  if (!ty.ok) return ty.step;
  const auto* u = ctx_.Pool.GetIf<intern::UnionType>(ty.value);
  if (u == nullptr) return finish(ty.value);
  Answer v = need(t->Operand, env);
  // Blocked is passed on as it is. Any other failure, a propagated one included, ends here as
  // poison that keeps the original cause, so asking for a type does not propagate out of the
  // enclosing code.
  if (!v.ok) return v.step.status == Status::Blocked ? v.step : Step::Poisoned(v.step.cause);
  if (intern::SingletonUnion(ctx_.Pool, *u)) return finish(v.value);
  Index of = typeOfValue(v.value);
  if (of == 0) return Step::Poisoned();
  return finish(of);
}

namespace {
// Walks depth first through what a type holds by value and returns true as soon as a type turns up
// on its own path. If A has a field of type B and B has one of type A, the path grows to A, B and
// the second A is found on it. Pointers and the other kinds not listed end the walk. The caller
// starts with an empty path.
bool valueCycle(const intern::Pool& pool, Index t, std::vector<Index>& path) {
  if (t == 0) return false;
  for (Index p : path) {
    if (p == t) return true;
  }
  const intern::Value& v = pool.Get(t);
  std::vector<Index> inner;
  if (const auto* s = std::get_if<intern::StructType>(&v)) {
    for (const auto& f : s->Fields) inner.push_back(f.Type);
  } else if (const auto* e = std::get_if<intern::EnumType>(&v)) {
    for (const auto& var : e->Variants) inner.insert(inner.end(), var.Payload.begin(), var.Payload.end());
  } else if (const auto* a = std::get_if<intern::ArrayType>(&v)) {
    inner.push_back(a->Elem);
  } else if (const auto* tt = std::get_if<intern::TupleType>(&v)) {
    for (Index m : pool.SeqGet(tt->Elems)) inner.push_back(m);
  } else {
    return false;
  }
  path.push_back(t);
  for (Index i : inner) {
    if (valueCycle(pool, i, path)) return true;
  }
  // Leaving a type takes it off the path, so a type used twice side by side is no cycle: a struct
  // with two Point fields visits Point twice, each time with only the struct above it.
  path.pop_back();
  return false;
}
}  // namespace

// Gives the size or, with align set, the alignment of a type as an i32. The order matters: the
// operand's type is found, its content is settled in depth, types holding themselves and opaque C
// structs are turned away, and only then is the layout asked for. The checks read fields, so they
// depend on the settled content.
Step Analyzer::solveSizeAlign(ast::Expr* operand, int64_t env, bool align) {
  // The operand's type: a type expression resolved, a field path walked.
  std::function<Answer(ast::Expr*)> operandType = [&](ast::Expr* e) -> Answer {
    if (auto* f = ast::As<ast::FieldExpr>(e)) {
      // A C type named through the C namespace is a type, not a field path.
      if (auto it = ctx_.Symbols.Of.find(f); it != ctx_.Symbols.Of.end() &&
                                              (it->second->Kind == SymbolKind::SymCType ||
                                               it->second->Kind == SymbolKind::SymBuiltinType)) {
        return needResolveType(f, env);
      }
      // A field path is walked from its root outwards by recursion. For Line.start.x the innermost
      // call resolves Line, the next one finds the type of start among its fields, and the
      // outermost finds the type of x. Each subject's content is settled before its fields are
      // searched, and an unknown name poisons the question.
      Answer sub = operandType(f->Subject);
      if (!sub.ok) return sub;
      absl::flat_hash_set<Index> visited;
      auto [st, ok] = contentDeep(sub.value, visited);
      if (!ok) return Answer::Fail(st);
      if (const auto* s = ctx_.Pool.GetIf<intern::StructType>(sub.value)) {
        for (const auto& fe : s->Fields) {
          if (fe.Name == f->Name) return Answer::Ok(fe.Type);
        }
      }
      return Answer::Fail(Step::Poisoned());
    }
    if (!ast::Is<ast::Type>(e)) return Answer::Fail(Step::Poisoned());
    return needResolveType(e, env);
  };
  Answer t = operandType(operand);
  if (!t.ok) return t.step;
  absl::flat_hash_set<Index> visited;
  auto [st, ok] = contentDeep(t.value, visited);
  if (!ok) return st;
  // A type that holds itself by value, or an opaque C struct, has no size.
  if (hasValueCycle(t.value)) {
    emitRecursiveValueType(t.value, operand);
    return Step::Poisoned();
  }
  // A type holding another that holds itself: that type is reported where
  // it is declared, after solving.
  std::vector<Index> path;
  if (valueCycle(ctx_.Pool, t.value, path)) return Step::Poisoned();
  if (containsOpaque(t.value)) {
    ctx_.DiagAt(operand, COpaqueByValue{DiagBase(operand->Span), intern::Format(ctx_.Pool, t.value)});
    return Step::Poisoned();
  }
  // Alignment skips the limit below. For a size, 2147483647 is the largest accepted result;
  // 2147483648 would still fit the uint32_t but not the i32 answer, so it is reported as too
  // large.
  uint32_t n = align ? ctx_.ValueAlign(t.value) : ctx_.ValueSize(t.value);
  // The answer is an i32: a larger size would read as a negative number.
  if (!align && (!ctx_.CheckedValueSize(t.value) || n > static_cast<uint32_t>(INT32_MAX))) {
    ctx_.DiagAt(operand, TypeTooLarge{operand->Span, intern::Format(ctx_.Pool, t.value), ctx_.Target.Arch});
    return Step::Poisoned();
  }
  return finish(intVal(n, prim(intern::PrimKind::I32)));
}

// Parentheses serve both types and values, and the elements decide which it is. If each one is a
// type, as in (i32, bool), the result is the tuple type. One value among them, as in (1, i32),
// makes it a sequence value instead.
Step Analyzer::solveTuple(ast::TupleExpr* tuple, int64_t env) {
  std::vector<Index> elems;
  // An empty tuple starts out as not all types, so it becomes an empty sequence value rather than
  // a tuple type without members.
  bool allTypes = !tuple->Elems.empty();
  for (ast::Expr* e : tuple->Elems) {
    Answer v = need(e, env);
    if (!v.ok) return v.step;
    elems.push_back(v.value);
    if (v.value == 0 || isValueKind(v.value)) allTypes = false;
  }
  if (allTypes) return finish(ctx_.Pool.Intern(intern::TupleType{ctx_.Pool.SeqIntern(elems)}));
  if (Step s = retypeSeqLiteral(tuple, tuple->Elems, elems, env); !s.solved()) return s;
  return finish(ctx_.Pool.Intern(intern::SeqValue{ctx_.Pool.SeqIntern(elems)}));
}

Step Analyzer::solveSeq(ast::ArrayLit* lit, int64_t env) {
  auto* written = ast::As<ast::ArrayType>(lit->ElemType);
  if (lit->Elems.empty() && written != nullptr && ast::Is<ast::IntLit>(written->Length)) {
    // Written without elements, the literal is its array filled with zeros.
    // A length computed from a known parameter is left alone: its type
    // would be asked while the instance that gives it is being built.
    Answer t = needType(lit, env);
    // A failure other than Blocked is not passed on. The literal then takes the ordinary path
    // below, as one with a written length of 0 does, and without elements both end up as an empty
    // sequence.
    if (!t.ok && t.step.status == Status::Blocked) return t.step;
    const auto* at = t.ok ? ctx_.Pool.GetIf<intern::ArrayType>(t.value) : nullptr;
    if (at != nullptr && at->Len > 0) {
      uint64_t scalars = 0;
      Answer zero = zeroValue(t.value, scalars);
      if (!zero.ok) return zero.step;
      return finish(zero.value);
    }
  }
  std::vector<Index> values;
  for (ast::Expr* e : lit->Elems) {
    Answer v = need(e, env);
    if (!v.ok) return v.step;
    values.push_back(v.value);
  }
  if (Step s = retypeSeqLiteral(lit, lit->Elems, values, env); !s.solved()) return s;
  return finish(ctx_.Pool.Intern(intern::SeqValue{ctx_.Pool.SeqIntern(values)}));
}

Step Analyzer::retypeSeqLiteral(ast::Expr* lit, const std::vector<ast::Expr*>& elems, std::vector<Index>& values,
                                int64_t env) {
  // Outside an evaluation a literal element already takes its type from
  // where it stands; inside one it is read as an i32 and retyped here, and
  // so is an integer of another type (an i32 name in an i64 array).
  if (env == 0) return Step::Done();
  // Asking for the literal's type is a further question, so it is put only if an element could
  // change by it: an integer, a nested sequence or a nested literal. An array of strings or bools
  // returns here with its values as they were read.
  bool retype = false;
  for (size_t i = 0; i < elems.size() && !retype; ++i) {
    ast::Expr* e = elems[i];
    intern::ValueKind kind = intern::KindOf(ctx_.Pool.Get(values[i]));
    retype = isUntypedIntExpr(e) || ast::Is<ast::ArrayLit>(e) || ast::Is<ast::TupleExpr>(e) ||
             kind == intern::ValueKind::IntValue || kind == intern::ValueKind::SeqValue;
  }
  if (!retype) return Step::Done();
  Answer t = needType(lit, env);
  // When the literal has no type to offer, the elements keep the types they were read with and the
  // step still counts as done. Blocked is the one failure the caller gets to see.
  if (!t.ok) return t.step.status == Status::Blocked ? t.step : Step::Done();
  // The elements are interned as one sequence so that retypeDeep can work against the type of the
  // whole literal, nested levels included, and are then copied back into the caller's vector. The
  // result is read as a SeqValue without a test, so retypeDeep has to return a sequence for a
  // sequence. The values 1 and 2 of a two-element i64 array go in as i32 and come out as i64.
  Index seq = retypeDeep(ctx_.Pool.Intern(intern::SeqValue{ctx_.Pool.SeqIntern(values)}), t.value);
  auto span = ctx_.Pool.SeqGet(ctx_.Pool.GetIf<intern::SeqValue>(seq)->Elements);
  values.assign(span.begin(), span.end());
  return Step::Done();
}

// Builds the zero of a type by recursion and reports through scalars how many primitive values it
// is made of. For an array of 4 arrays of 3 i32 the inner call reports 3 and the outer one 12. The
// count lets each level refuse a type that is too big before it builds a vector for it. A type
// without a zero here, such as a pointer, poisons the whole value.
Answer Analyzer::zeroValue(Index type, uint64_t& scalars, int depth) {
  // Past this many scalars a zeroed array is left to run time: a known
  // evaluation over it would not finish within its budget, and a global's
  // value would be kept element by element.
  constexpr uint64_t kMaxScalars = uint64_t{1} << 16;
  // Deeper than any type a program can hold by value.
  constexpr int kMaxDepth = 64;
  intern::Pool& pool = ctx_.Pool;
  if (depth > kMaxDepth) return Answer::Fail(Step::Poisoned());
  if (const auto* p = pool.GetIf<intern::PrimitiveType>(type)) {
    scalars = 1;
    if (intern::IsIntegerPrim(p->Kind)) return Answer::Ok(intVal(0, type));
    if (intern::IsFloatKind(p->Kind)) return Answer::Ok(floatVal(type, 0));
    if (p->Kind == intern::PrimKind::Bool) return Answer::Ok(boolVal(false));
    return Answer::Fail(Step::Poisoned());
  }
  if (const auto* at = pool.GetIf<intern::ArrayType>(type)) {
    int64_t len = at->Len;
    // Length 0 is settled before the element type is looked at: the limit test below divides by
    // the length, and an array without elements needs no zero for its element type.
    if (len == 0) {
      scalars = 0;
      return Answer::Ok(pool.Intern(intern::SeqValue{pool.SeqIntern({})}));
    }
    uint64_t each = 0;
    Answer elem = zeroValue(at->Elem, each, depth + 1);
    if (!elem.ok) return elem;
    // Dividing the limit avoids a product that could overflow. With 1 scalar per element a length
    // of 65536 passes, since 65536 / 65536 is 1; for 100000 the quotient is 0 and the array is
    // refused. A negative length is caught first, before the cast could make it huge.
    if (len < 0 || each > kMaxScalars / static_cast<uint64_t>(len)) {
      return Answer::Fail(Step::Poisoned());
    }
    scalars = each * static_cast<uint64_t>(len);
    chargeCopy(static_cast<size_t>(len));
    // The element's zero is built once and its index repeated, so the work per element is one
    // copied index. chargeCopy is told of the length before the vector is made.
    std::vector<Index> elems(static_cast<size_t>(len), elem.value);
    return Answer::Ok(pool.Intern(intern::SeqValue{pool.SeqIntern(elems)}));
  }
  // A struct's fields and a tuple's members, in order.
  std::vector<Index> members;
  bool isStruct = pool.GetIf<intern::StructType>(type) != nullptr;
  if (isStruct) {
    auto [cs, done] = needContent(type);
    if (!done) return Answer::Fail(cs);
    // The struct is looked up in the pool again after needContent, because a demand may move the
    // pool's entries. The field types are copied into a vector for the same reason: the recursion
    // below interns new values while the loop is still running.
    for (const intern::FieldEntry& f : pool.GetIf<intern::StructType>(type)->Fields) members.push_back(f.Type);
  } else if (const auto* tt = pool.GetIf<intern::TupleType>(type)) {
    auto span = pool.SeqGet(tt->Elems);
    members.assign(span.begin(), span.end());
  } else {
    return Answer::Fail(Step::Poisoned());
  }
  scalars = 0;
  // The loop replaces each member's type by that type's zero in the same slot, so members begins
  // as a list of types and ends as the list of values that is interned below.
  for (Index& m : members) {
    uint64_t each = 0;
    Answer z = zeroValue(m, each, depth + 1);
    if (!z.ok) return z;
    scalars += each;
    // Testing after each addition keeps the sum from wrapping: a successful call reports at most
    // 65536, so the sum is at most twice that when it is compared.
    if (scalars > kMaxScalars) return Answer::Fail(Step::Poisoned());
    m = z.value;
  }
  SeqIndex seq = pool.SeqIntern(members);
  // A struct value carries its type, whereas a tuple's zero is a plain sequence, the same form
  // solveTuple gives a tuple of values.
  if (isStruct) return Answer::Ok(pool.Intern(intern::StructValue{type, seq}));
  return Answer::Ok(pool.Intern(intern::SeqValue{seq}));
}

Step Analyzer::solveIndex(ast::IndexExpr* index, int64_t env) {
  Answer s = need(index->Subject, env);
  if (!s.ok) return s.step;
  Answer i = need(index->Index, env);
  if (!i.ok) return i.step;
  const auto* seq = ctx_.Pool.GetIf<intern::SeqValue>(s.value);
  auto n = intValue(i.value);
  if (seq == nullptr || !n) return Step::Poisoned();
  auto elems = ctx_.Pool.SeqGet(seq->Elements);
  // The sign is tested before the cast, which would turn -1 into a huge index. For three elements
  // the indexes 0 to 2 are accepted, and 3 poisons the result without a message from here.
  if (*n < 0 || static_cast<size_t>(*n) >= elems.size()) return Step::Poisoned();
  return finish(elems[static_cast<size_t>(*n)]);
}

// Evaluates a struct literal in the order the type declares its fields, not the order they are
// written in. The interned values then line up by position with the type's fields, which
// solveFieldRead relies on when it finds a name at position i and takes element i.
Step Analyzer::solveStructLit(ast::StructLit* lit, int64_t env) {
  if (lit->Type == nullptr) return Step::Poisoned();
  Answer t = needResolveType(lit->Type, env);
  if (!t.ok) return t.step;
  auto [cs, done] = needContent(t.value);
  if (!done) return cs;
  const auto* st = ctx_.Pool.GetIf<intern::StructType>(t.value);
  if (st == nullptr) return Step::Poisoned();
  const FieldExprs* defaults = nullptr;
  if (auto it = ctx_.FieldDefaults.find(t.value); it != ctx_.FieldDefaults.end()) defaults = &it->second;
  std::vector<Index> values;
  size_t count = st->Fields.size();
  values.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Demands may grow the pool and move its entries: the type's fields are
    // looked up afresh for each.
    const std::string& name = ctx_.Pool.GetIf<intern::StructType>(t.value)->Fields[i].Name;
    ast::Expr* e = nullptr;
    bool given = false;
    // A field given twice takes its last value; a literal names a few
    // fields, so a scan finds it.
    for (auto f = lit->Fields.rbegin(); f != lit->Fields.rend(); ++f) {
      if (f->Name == name) {
        e = f->Value;
        // This flag keeps a written field apart from an absent one. A default is looked up just
        // for a field the literal does not mention; one written without an expression ends in
        // poison instead of quietly taking the default.
        given = true;
        break;
      }
    }
    if (!given && defaults != nullptr) {
      if (auto d = defaults->find(name); d != defaults->end()) e = d->second;
    }
    if (e == nullptr) return Step::Poisoned();
    Answer v = need(e, env);
    if (!v.ok) return v.step;
    // The field's type, as the generated code stores the value in it.
    values.push_back(retypeDeep(v.value, ctx_.Pool.GetIf<intern::StructType>(t.value)->Fields[i].Type));
  }
  return finish(ctx_.Pool.Intern(intern::StructValue{t.value, ctx_.Pool.SeqIntern(values)}));
}

// Tries the meanings of `a.b` in turn: a C or builtin name recorded for the node, a member of a C
// enum, a variant of an enum type, and last a field of a struct value. The enum test has to come
// before the subject is evaluated as a struct value, because there the subject names a type.
Step Analyzer::solveFieldRead(ast::FieldExpr* field, int64_t env) {
  if (auto it = ctx_.Symbols.Of.find(field); it != ctx_.Symbols.Of.end()) {
    SymbolKind k = it->second->Kind;
    if (k == SymbolKind::SymBuiltinType || k == SymbolKind::SymCFn || k == SymbolKind::SymCFnBody ||
        k == SymbolKind::SymCType) {
      Answer t = cTypeValue(it->second, env);
      if (t.ok) return finish(t.value);
      // Only Blocked stops the search here. If the symbol gives no type for another reason, the
      // remaining readings of the field are still tried.
      if (t.step.status == Status::Blocked) return t.step;
    }
  }
  if (auto member = cEnumMember(field)) {
    auto values = CEnumValues(member->first);
    return finish(intVal(values[member->second], prim(intern::PrimKind::I32)));
  }
  auto [isEnum, resolved] = tryEnumType(field->Subject, env);
  if (isEnum) {
    if (!resolved.ok) return resolved.step;
    // A variant named without a call has no payload, hence the empty argument list.
    return makeEnumValue(resolved.value, field->Name, {}, env);
  }
  Answer s = need(field->Subject, env);
  if (!s.ok) return s.step;
  const auto* sv = ctx_.Pool.GetIf<intern::StructValue>(s.value);
  if (sv == nullptr) return Step::Poisoned();
  // The type and the field list are copied out of the struct value before needContent, since that
  // demand may grow the pool and leave sv pointing at a moved entry. sv must not be used after it.
  Index type = sv->Type;
  SeqIndex values = sv->Fields;
  auto [cs, done] = needContent(type);
  if (!done) return cs;
  const auto* st = ctx_.Pool.GetIf<intern::StructType>(type);
  if (st == nullptr) return Step::Poisoned();
  auto elems = ctx_.Pool.SeqGet(values);
  for (size_t i = 0; i < st->Fields.size() && i < elems.size(); ++i) {
    if (st->Fields[i].Name == field->Name) return finish(elems[i]);
  }
  return Step::Poisoned();
}

// Gives a `_` its meaning from where it stands. Holes recorded by node id come first: those for a
// return type or an annotation are inferred, one in a function's signature is reported. Next the
// role in the parent decides, and several roles can only be reported. What is left takes the type
// its place expects, and that type is the value of the hole.
Step Analyzer::solveHole(ast::Ident* ident, int64_t env) {
  if (auto it = returnHole_.find(ident->NodeID()); it != returnHole_.end()) {
    return inferReturnHole(it->second, ident, env);
  }
  if (auto it = annotationHole_.find(ident->NodeID()); it != annotationHole_.end()) {
    return inferAnnotationHole(it->second, ident, env);
  }
  if (fnSigHole_.contains(ident->NodeID())) {
    emitInferHole(ident, "error");
    return Step::Poisoned();
  }
  const ParentLink* link = parentOf(ident);
  if (link != nullptr) {
    switch (link->role) {
      case Role::DeclValue:
      case Role::StructLitField:
      case Role::Return:
      case Role::AssignValue:
      case Role::CatchSubject:
      case Role::FieldDefault:
        emitInferHole(ident, "value");
        return Step::Poisoned();
      case Role::UnaryOperand:
      case Role::BinaryOperand:
        emitInferHole(ident, "operand");
        return Step::Poisoned();
      case Role::CallArg: {
        // A `_` fills a known parameter that the call leaves to inference;
        // anywhere else nothing can fill it.
        Legality legal = underscoreCallArgLegal(*link, env);
        if (!legal.ok) return legal.step;
        // Both outcomes are poisoned, as the `_` itself has no value; the difference is the
        // message. A legal hole stays silent because the call infers that parameter.
        if (!legal.legal) emitInferHole(ident, "argument");
        return Step::Poisoned();
      }
      default:
        break;
    }
  }
  Expectation e = expectedType(ident, env);
  if (!e.expected) return Step::Poisoned();
  if (!e.available) return e.step;
  return finish(e.type);
}

// Resolves a name in a fixed order: the hole, the environment, the primitive types, then the
// recorded symbol. A name bound in the environment therefore wins over a primitive type or a
// declaration of the same name. A name without a symbol is tried as a variant of the expected
// enum.
Step Analyzer::solveIdent(ast::Ident* ident, int64_t env) {
  if (ident->Name == "_") return solveHole(ident, env);
  if (const Index* bound = envLookup(env, ident->Name)) return finish(*bound);
  if (auto k = primKindByName(ident->Name)) return finish(prim(*k));
  auto symIt = ctx_.Symbols.Of.find(ident);
  if (symIt == ctx_.Symbols.Of.end()) {
    // A bare variant of the enum type its position expects.
    Answer b = bareVariantType(ident->Name, ident, env, true);
    if (b.ok) return makeEnumValue(b.value, ident->Name, {}, env);
    if (b.step.status == Status::Blocked) return b.step;
    return Step::Poisoned(b.step.status == Status::Poisoned ? b.step.cause : Cause::None);
  }
  const Symbol* sym = symIt->second;
  if (sym->Kind == SymbolKind::SymTarget && sym->Value != 0) return finish(sym->Value);
  ast::ValueDecl* decl = declForSym(sym);
  if (decl == nullptr || decl->Value == nullptr) {
    // Parameters, locals and pattern binders have no compile-time value
    // unless the environment binds them.
    return Step::Poisoned();
  }
  // A single-member error used where an error is expected is its one value.
  if (ErrorUse use = singleFormErrorUse(ident, decl, env); use.applies) {
    if (!use.ready) return use.step;
    // The error's single variant has the index 0 and no payload, so the value can be built without
    // evaluating the declaration.
    return finish(ctx_.Pool.Intern(intern::EnumValue{use.type, 0, ctx_.Pool.SeqIntern({})}));
  }
  // A mutable declaration may change at run time, so its initializer is not taken as its value.
  // The test comes after the single-member error rule, which is therefore applied first.
  if (decl->Kind == ast::DeclKind::DeclMut) return Step::Poisoned();
  if (auto* ie = ast::As<ast::InterfaceExpr>(decl->Value)) return resolveInterfaceDecl(decl, ie, env);
  if (auto* se = ast::As<ast::StructExpr>(decl->Value)) return resolveStructDecl(decl, se, env);
  if (auto* ee = ast::As<ast::EnumExpr>(decl->Value)) return resolveEnumDecl(decl, ee->Variants, env);
  // A function's value is a reference to its declaration. The body is not evaluated until
  // something calls it.
  if (ast::Is<ast::ArrowExpr>(decl->Value)) return finish(ctx_.Pool.Intern(intern::FnValue{decl}));
  Answer v = need(decl->Value, env);
  if (!v.ok) return v.step;
  // An annotated constant holds its integer at the written type.
  return finish(intToAnnotation(decl->Type, v.value));
}

Step Analyzer::solveCatch(ast::CatchExpr* c, int64_t env) {
  Answer s = need(c->Subject, env);
  if (!s.ok) return s.step;
  const auto* ev = ctx_.Pool.GetIf<intern::EnumValue>(s.value);
  if (ev == nullptr) return Step::Poisoned();
  const auto* et = ctx_.Pool.GetIf<intern::EnumType>(ev->Type);
  if (et == nullptr) return Step::Poisoned();
  // The enum is recognized by the generic it was instantiated from, not by its variant names. A
  // user enum that happens to have a variant called Some or Ok is not unwrapped; its value goes to
  // the catch form below.
  bool wellKnown = et->Origin.Mode == intern::OriginMode::Instance && et->Origin.Callee != nullptr &&
                   (et->Origin.Callee == ctx_.WellKnown.Optional || et->Origin.Callee == ctx_.WellKnown.Result);
  if (wellKnown && ev->Variant >= 0 && static_cast<size_t>(ev->Variant) < et->Variants.size()) {
    const std::string& name = et->Variants[static_cast<size_t>(ev->Variant)].Name;
    if (name == "Some" || name == "Ok") {
      auto payload = ctx_.Pool.SeqGet(ev->Payload);
      if (payload.size() != 1) return Step::Poisoned();
      // On success the single payload is the result and the alternative is not evaluated, so a
      // default without a compile-time value does no harm here.
      return finish(payload[0]);
    }
  }
  switch (c->Form) {
    case ast::CatchForm::CPropagate:
      // The step is counted against the budget before the propagation starts. What travels
      // outwards is the whole enum value, not its payload, so the receiver still sees which
      // variant it was.
      if (sol_.Tick()) return Step::Poisoned(Cause::Budget);
      return Step::Propagated(s.value);
    case ast::CatchForm::CDefault:
    case ast::CatchForm::CBlock: {
      Answer d = need(c->Default, env);
      if (!d.ok) return d.step;
      return finish(d.value);
    }
  }
  return Step::Poisoned();
}

// ---- Operators ----

Step Analyzer::solveLogical(ast::BinaryExpr* binary, int64_t env) {
  // The right side is asked for only if the left one leaves the result open. `false && x` is false
  // and `true || x` is true even when x has no compile-time value. Otherwise the right side must
  // be a bool, and its value is the result.
  Answer l = need(binary->LHS, env);
  if (!l.ok) return l.step;
  const auto* lb = ctx_.Pool.GetIf<intern::BoolValue>(l.value);
  if (lb == nullptr) return Step::Poisoned();
  if (binary->Op == Tok::AmpAmp && !lb->V) return finish(boolVal(false));
  if (binary->Op == Tok::PipePipe && lb->V) return finish(boolVal(true));
  Answer r = need(binary->RHS, env);
  if (!r.ok) return r.step;
  const auto* rb = ctx_.Pool.GetIf<intern::BoolValue>(r.value);
  if (rb == nullptr) return Step::Poisoned();
  return finish(boolVal(rb->V));
}

// Works out a binary operator in four stages: both operands are evaluated, untyped integer
// literals take a type, the operator is run as a method on the receiver, and the result is negated
// if the desugaring asks for it. Only && and || leave early, since they may not evaluate their
// right side. immediateBinary repeats these rules for loops, so a change here has to be matched
// there.
Step Analyzer::solveBinary(ast::BinaryExpr* binary, int64_t env) {
  if (binary->Op == Tok::AmpAmp || binary->Op == Tok::PipePipe) return solveLogical(binary, env);
  auto op = binaryOpDesugar(binary->Op);
  if (!op) return Step::Poisoned();
  Answer l = need(binary->LHS, env);
  if (!l.ok) return l.step;
  Answer r = need(binary->RHS, env);
  if (!r.ok) return r.step;
  Index lv = l.value, rv = r.value;
  // An untyped literal operand takes the other operand's integer type, as
  // the generated code types it: `7 - a` with `a: u16` is a u16.
  const bool untypedLeft = isUntypedIntExpr(binary->LHS), untypedRight = isUntypedIntExpr(binary->RHS);
  if (untypedLeft && !untypedRight) {
    lv = retypeInt(lv, typeOfValue(rv));
  } else if (untypedRight && !untypedLeft) {
    rv = retypeInt(rv, typeOfValue(lv));
  } else if (untypedLeft && untypedRight && intern::KindOf(ctx_.Pool.Get(lv)) == intern::ValueKind::IntValue) {
    // Literals alone take the type their place gives the whole expression.
    Answer t = needType(binary, env);
    if (!t.ok && t.step.status == Status::Blocked) return t.step;
    if (const auto* p = t.ok ? ctx_.Pool.GetIf<intern::PrimitiveType>(t.value) : nullptr;
        p != nullptr && intern::IsIntKind(p->Kind)) {
      lv = retypeInt(lv, t.value);
      rv = retypeInt(rv, t.value);
    }
  }
  Index recv = lv, arg = rv;
  // primBinary knows three comparisons: @eq, @lt and @le. Exchanging the operands and negating the
  // result cover the others: `a > b` can be run as `b < a`, and `a != b` as the negation of `a ==
  // b`.
  if (op->swap) std::swap(recv, arg);
  // The union is formed ahead of the switch because a type as receiver would otherwise land in the
  // default case, which looks for a user type's operator method.
  if (binary->Op == Tok::Pipe && !isValueKind(recv) && !isValueKind(arg)) {
    // Two types: their union.
    return finish(unionOf(recv, arg));
  }
  std::optional<Index> result;
  switch (intern::KindOf(ctx_.Pool.Get(recv))) {
    case intern::ValueKind::IntValue:
    case intern::ValueKind::FloatValue:
    case intern::ValueKind::StringValue:
    case intern::ValueKind::BoolValue:
      result = primBinary(op->name, recv, arg);
      if (!result) return Step::Poisoned();
      break;
    default: {
      // A user type's operator method, run at compile time.
      Index type = typeOfValue(recv);
      ast::ArrowExpr* method = type == 0 ? nullptr : resolveMethod(nullptr, type, op->name, 1);
      if (method == nullptr || method->Receiver == nullptr || method->Params.size() != 1) return Step::Poisoned();
      // The method runs with its receiver and its one parameter bound by name. These are the
      // operands after the exchange, so for a swapped operator the right operand is the receiver.
      Answer r = invokeArrow(method, {{method->Receiver->Name, recv}, {method->Params[0]->Name, arg}}, env);
      if (!r.ok) return r.step;
      result = r.value;
      break;
    }
  }
  if (op->negate) {
    const auto* b = ctx_.Pool.GetIf<intern::BoolValue>(*result);
    if (b == nullptr) return Step::Poisoned();
    result = boolVal(!b->V);
  }
  return finish(*result);
}

// A compile-time loop evaluates its condition and its updates in a new
// environment every iteration; a query per operator and iteration would keep
// millions of keys. Operators over literals and bound names are worked out
// here the way solveBinary does, each counted as the step its query would
// take; anything else (another operand, literals typed by their place, a
// user operator, a failing operation) is left to the query.
std::optional<Index> Analyzer::immediateValue(ast::Expr* expr, int64_t env, int64_t& ops) {
  // An empty result means the expression is not answered here and must go to its query; it is not
  // an error. ops grows by one for each operator, field read or index worked out, while names and
  // literals add nothing. A null expression is mapped to BadExpr and so falls to the default.
  switch (expr == nullptr ? ast::NodeKind::BadExpr : expr->kind()) {
    case ast::NodeKind::Ident: {
      auto* id = ast::Cast<ast::Ident>(expr);
      const Index* bound = id->Name == "_" ? nullptr : envLookup(env, id->Name);
      if (bound == nullptr) return std::nullopt;
      return *bound;
    }
    case ast::NodeKind::IntLit:
      return i32Literal(ast::Cast<ast::IntLit>(expr));
    case ast::NodeKind::BoolLit:
      return boolVal(ast::Cast<ast::BoolLit>(expr)->Value);
    case ast::NodeKind::BinaryExpr:
      break;
    case ast::NodeKind::UnaryExpr: {
      // solveUnary: a negated literal takes its type from its place.
      auto* unary = ast::Cast<ast::UnaryExpr>(expr);
      if (unary->Op != Tok::Minus && unary->Op != Tok::Bang) return std::nullopt;
      if (isUntypedIntExpr(unary->Operand)) return std::nullopt;
      std::optional<Index> v = immediateValue(unary->Operand, env, ops);
      if (!v) return std::nullopt;
      v = applyUnaryOp(unary->Op == Tok::Minus ? "@neg" : "@not", *v);
      if (v) ++ops;
      return v;
    }
    case ast::NodeKind::FieldExpr: {
      // solveFieldRead of a struct value's field; C names, enum members and
      // a struct whose members are not settled are left to the query.
      auto* field = ast::Cast<ast::FieldExpr>(expr);
      if (ctx_.Symbols.Of.contains(field)) return std::nullopt;
      std::optional<Index> s = immediateValue(field->Subject, env, ops);
      const auto* sv = s ? ctx_.Pool.GetIf<intern::StructValue>(*s) : nullptr;
      if (sv == nullptr) return std::nullopt;
      // solveFieldRead would demand the content at this point. This path raises no demand: it
      // looks whether the content question already exists and is done, and gives up otherwise.
      KeyId content = findKey(Key{Kind::Content, 0, sv->Type, 0});
      if (content == sched::kNoKey || !sol_.IsDone(content)) return std::nullopt;
      const auto* st = ctx_.Pool.GetIf<intern::StructType>(sv->Type);
      if (st == nullptr) return std::nullopt;
      auto elems = ctx_.Pool.SeqGet(sv->Fields);
      for (size_t i = 0; i < st->Fields.size() && i < elems.size(); ++i) {
        if (st->Fields[i].Name != field->Name) continue;
        ++ops;
        return elems[i];
      }
      return std::nullopt;
    }
    case ast::NodeKind::IndexExpr: {
      auto* index = ast::Cast<ast::IndexExpr>(expr);
      std::optional<Index> s = immediateValue(index->Subject, env, ops);
      const auto* seq = s ? ctx_.Pool.GetIf<intern::SeqValue>(*s) : nullptr;
      if (seq == nullptr) return std::nullopt;
      std::optional<Index> i = immediateValue(index->Index, env, ops);
      std::optional<int64_t> n = i ? intValue(*i) : std::nullopt;
      auto elems = ctx_.Pool.SeqGet(seq->Elements);
      if (!n || *n < 0 || static_cast<size_t>(*n) >= elems.size()) return std::nullopt;
      ++ops;
      return elems[static_cast<size_t>(*n)];
    }
    default:
      return std::nullopt;
  }
  // The address and the environment are mixed by a multiplication and the top 8 bits select the
  // slot, so h >> 56 runs from 0 to 255 and the table needs 256 entries. The shift binds tighter
  // than the xor, so the environment lands in the upper half before it is mixed in.
  uint64_t h = (reinterpret_cast<uintptr_t>(expr) ^ static_cast<uint64_t>(env) << 32) * 0x9E3779B97F4A7C15ull;
  ImmediateMemo& memo = immediateMemo_[h >> 56];
  // The whole key is compared, so two expressions sharing a slot cost a recomputation but cannot
  // give each other's value. A hit adds the steps recorded for the first run, which keeps the
  // count independent of the table. This holds as long as the bindings of an environment number
  // stay the same.
  if (memo.expr == expr && memo.env == env) {
    ops += memo.ops;
    return memo.value;
  }
  int64_t before = ops;
  std::optional<Index> v = immediateBinary(ast::Cast<ast::BinaryExpr>(expr), env, ops);
  if (v) memo = ImmediateMemo{expr, env, ops - before, *v};
  return v;
}

std::optional<Index> Analyzer::immediateBinary(ast::BinaryExpr* binary, int64_t env, int64_t& ops) {
  std::optional<Index> l = immediateValue(binary->LHS, env, ops);
  if (!l) return std::nullopt;
  if (binary->Op == Tok::AmpAmp || binary->Op == Tok::PipePipe) {
    const auto* lb = ctx_.Pool.GetIf<intern::BoolValue>(*l);
    if (lb == nullptr) return std::nullopt;
    // One test covers both operators. For `false && x` it compares false with false and the left
    // side decides; for `true || x` it compares true with true. For `true && x` the sides differ,
    // and the right operand is needed.
    if (lb->V == (binary->Op == Tok::PipePipe)) {
      ++ops;
      return boolVal(lb->V);
    }
    std::optional<Index> r = immediateValue(binary->RHS, env, ops);
    const auto* rb = r ? ctx_.Pool.GetIf<intern::BoolValue>(*r) : nullptr;
    if (rb == nullptr) return std::nullopt;
    ++ops;
    return boolVal(rb->V);
  }
  auto op = binaryOpDesugar(binary->Op);
  if (!op) return std::nullopt;
  std::optional<Index> r = immediateValue(binary->RHS, env, ops);
  if (!r) return std::nullopt;
  Index lv = *l, rv = *r;
  const bool untypedLeft = isUntypedIntExpr(binary->LHS), untypedRight = isUntypedIntExpr(binary->RHS);
  // Two untyped literals would take their type from their place, which is a query of its own, so
  // they are left to solveBinary. After this return at most one of the two retypings below
  // applies.
  if (untypedLeft && untypedRight) return std::nullopt;
  if (untypedLeft) lv = retypeInt(lv, typeOfValue(rv));
  if (untypedRight) rv = retypeInt(rv, typeOfValue(lv));
  Index recv = lv, arg = rv;
  if (op->swap) std::swap(recv, arg);
  // A receiver that is no primitive value, such as a struct with an operator method or a type in a
  // union, gives an empty result here and is handled by the query.
  std::optional<Index> result = isPrimValue(recv) ? primBinary(op->name, recv, arg) : std::nullopt;
  if (!result) return std::nullopt;
  if (op->negate) {
    const auto* b = ctx_.Pool.GetIf<intern::BoolValue>(*result);
    if (b == nullptr) return std::nullopt;
    result = boolVal(!b->V);
  }
  ++ops;
  return result;
}

Step Analyzer::solveUnary(ast::UnaryExpr* unary, int64_t env) {
  switch (unary->Op) {
    case Tok::Star: {
      Answer v = need(unary->Operand, env);
      if (!v.ok) return v.step;
      // A star in front of an expression builds a pointer type, so the operand has to be a type; a
      // value or an empty index is poisoned.
      if (v.value == 0 || isValueKind(v.value)) return Step::Poisoned();
      return finish(ctx_.Pool.Intern(intern::PointerType{v.value, false}));
    }
    case Tok::Minus:
    case Tok::Bang: {
      Answer v = need(unary->Operand, env);
      if (!v.ok) return v.step;
      Index operand = v.value;
      if (unary->Op == Tok::Minus && isUntypedIntExpr(unary->Operand)) {
        // A negated literal takes the type its place gives the negation.
        Answer t = needType(unary, env);
        if (!t.ok && t.step.status == Status::Blocked) return t.step;
        if (const auto* p = t.ok ? ctx_.Pool.GetIf<intern::PrimitiveType>(t.value) : nullptr;
            p != nullptr && intern::IsIntKind(p->Kind)) {
          // The literal is retyped before it is negated, so the negation is done at the final
          // type. Where an i64 is expected, `-5` turns the i32 5 into an i64 first and the result
          // is an i64 as well.
          operand = retypeInt(operand, t.value);
        }
      }
      auto r = applyUnaryOp(unary->Op == Tok::Minus ? "@neg" : "@not", operand);
      if (!r) return Step::Poisoned();
      return finish(*r);
    }
    default:
      return Step::Poisoned();
  }
}

std::optional<Index> Analyzer::applyUnaryOp(std::string_view name, Index value) {
  const intern::Value& v = ctx_.Pool.Get(value);
  // Integers and bools are let through to primUnary; floats and all other kinds have no
  // compile-time result for these operators.
  if (!std::holds_alternative<intern::IntValue>(v) && !std::holds_alternative<intern::BoolValue>(v)) {
    return std::nullopt;
  }
  return primUnary(name, value);
}

std::optional<Index> Analyzer::primUnary(std::string_view name, Index value) {
  const intern::Value& v = ctx_.Pool.Get(value);
  if (name == "@neg") {
    if (const auto* iv = std::get_if<intern::IntValue>(&v)) {
      Index type = iv->Type;
      // The literal's text is read as raw 64 bits first, with intValue as the second attempt for
      // text this parser does not take. If both fail there is no number to negate.
      auto bits = token::ParseIntLitBits(iv->Lit, true);
      uint64_t u = 0;
      if (bits.ok()) {
        u = *bits;
      } else if (auto n = intValue(value)) {
        u = static_cast<uint64_t>(*n);
      } else {
        return std::nullopt;
      }
      // The subtraction is unsigned, so it is defined for every bit pattern. For 5 it gives 2^64 -
      // 5, which reads as -5 when signed; the pattern 2^63 maps to itself, the smallest int64_t.
      return intVal(static_cast<int64_t>(0 - u), type);
    }
  }
  if (name == "@not") {
    if (const auto* bv = std::get_if<intern::BoolValue>(&v)) return boolVal(!bv->V);
  }
  return std::nullopt;
}

namespace {
std::optional<double> readFloat(const std::string& lit) { return token::ParseFloatLit(lit); }

int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }
}  // namespace

// These are the kinds solveBinary sends to primBinary. The two lists have to agree, or
// immediateBinary and the query would treat the same operands differently.
bool Analyzer::isPrimValue(Index idx) const {
  switch (intern::KindOf(ctx_.Pool.Get(idx))) {
    case intern::ValueKind::IntValue:
    case intern::ValueKind::FloatValue:
    case intern::ValueKind::StringValue:
    case intern::ValueKind::BoolValue:
      return true;
    default:
      return false;
  }
}

// Runs a builtin operator on two values of the same kind. An empty result covers a mix of kinds,
// an operator the kind does not have, an unreadable number and a division by zero; solveBinary
// turns it into poison, and immediateBinary leaves the expression to the query.
std::optional<Index> Analyzer::primBinary(std::string_view name, Index left, Index right) {
  intern::Pool& pool = ctx_.Pool;
  const intern::Value& lv = pool.Get(left);
  const intern::Value& rv = pool.Get(right);
  if (intern::KindOf(lv) != intern::KindOf(rv)) return std::nullopt;
  if (const auto* li = std::get_if<intern::IntValue>(&lv)) {
    // The result takes the left operand's type. The two integer types are not compared here, so
    // callers settle literal types beforehand.
    Index type = li->Type;
    auto a = intValue(left);
    auto b = intValue(right);
    if (!a || !b) return std::nullopt;
    // Operands are held at their type's width; orderings, division and
    // remainder of unsigned types read them unsigned.
    bool uns = intern::IsUnsignedInt(pool, type);
    uint64_t ua = static_cast<uint64_t>(*a), ub = static_cast<uint64_t>(*b);
    if (name == "@eq") return boolVal(*a == *b);
    // The same bits order differently by type: all 64 bits set is -1 for a signed type and so less
    // than 1, but the largest number for an unsigned one.
    if (name == "@lt") return boolVal(uns ? ua < ub : *a < *b);
    if (name == "@le") return boolVal(uns ? ua <= ub : *a <= *b);
    // Sums, differences and products are formed unsigned because signed overflow is undefined in
    // C++, while unsigned arithmetic wraps. The wrapped bits are then passed to intVal together
    // with the type.
    if (name == "@add") return intVal(wrap(ua + ub), type);
    if (name == "@sub") return intVal(wrap(ua - ub), type);
    if (name == "@mul") return intVal(wrap(ua * ub), type);
    if (name == "@div") {
      if (*b == 0) return std::nullopt;
      if (uns) return intVal(wrap(ua / ub), type);
      // Dividing the smallest int64_t by -1 overflows, which is undefined in C++. Negating through
      // unsigned arithmetic gives the same quotient for every other dividend and wraps to the
      // smallest value for that one.
      if (*b == -1) return intVal(wrap(0 - ua), type);
      return intVal(*a / *b, type);
    }
    if (name == "@rem") {
      if (*b == 0) return std::nullopt;
      if (uns) return intVal(wrap(ua % ub), type);
      // The remainder by -1 is 0 for every dividend, and answering it directly avoids the same
      // overflow in the host's own % operator.
      if (*b == -1) return intVal(0, type);
      // As C++ defines it, division truncates towards zero and the remainder takes the dividend's
      // sign: -7 divided by 2 gives -3 with remainder -1.
      return intVal(*a % *b, type);
    }
    return std::nullopt;
  }
  if (const auto* lf = std::get_if<intern::FloatValue>(&lv)) {
    Index type = lf->Type;
    auto l = readFloat(lf->Lit);
    auto r = readFloat(std::get<intern::FloatValue>(rv).Lit);
    if (!l || !r) return std::nullopt;
    if (name == "@eq") return boolVal(*l == *r);
    if (name == "@lt") return boolVal(*l < *r);
    if (name == "@le") return boolVal(*l <= *r);
    // Floats are parsed from their text and computed as double whatever their type; floatVal gets
    // the exact type along with the double result.
    if (name == "@add") return floatVal(type, *l + *r);
    if (name == "@sub") return floatVal(type, *l - *r);
    if (name == "@mul") return floatVal(type, *l * *r);
    if (name == "@div") {
      // A zero divisor of either sign gives no value instead of an infinity or a NaN.
      if (*r == 0) return std::nullopt;
      return floatVal(type, *l / *r);
    }
    return std::nullopt;
  }
  if (const auto* lb = std::get_if<intern::BoolValue>(&lv)) {
    // Bools, like the strings below, support equality alone. Both sides are known to be of the
    // same kind from the test at the top, which is why the right one is read without a check.
    if (name == "@eq") return boolVal(lb->V == std::get<intern::BoolValue>(rv).V);
    return std::nullopt;
  }
  if (const auto* ls = std::get_if<intern::StringValue>(&lv)) {
    if (name == "@eq") return boolVal(ls->V == std::get<intern::StringValue>(rv).V);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ryn::transform::solver
