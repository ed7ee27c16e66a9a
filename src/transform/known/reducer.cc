/*
 * Folds expression and type syntax to intern-pool indices by recursive descent. Reduce is the door
 * for the whole walk: it guards the depth, lets reduceUncached pick a case by node kind, and
 * records a successful result, while the cases call back into Reduce for their operands. An empty
 * result means "not known" and travels up through the callers that needed the value. Integers are
 * held as a type plus decimal text, so a fold reads the text with ReadInt, computes on 64 bits
 * with the wrap helpers, and hands the result to intValue to be narrowed and interned. Names
 * resolve only through the environment stack, so a name must be bound before an expression using
 * it is reduced.
 */
#include "transform/known/reducer.h"

#include <limits>
#include <utility>

#include "token/token.h"
#include "transform/context.h"
#include "transform/nesting.h"

namespace ryn::transform::known {

using intern::Index;
using token::Kind;

namespace {

// Two's-complement arithmetic on 64 bits: the operations go through unsigned
// values, so overflow wraps instead of being undefined.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// Negation as an unsigned subtraction from zero, because negating the most negative int64 directly
// is undefined; here that value maps to itself.
int64_t wrapNeg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

// Decides whether the operand of a prefix `*` is a type, so that the star can build a pointer
// type. A value such as an integer or a boolean falls to the default and leaves the expression not
// known.
bool isPointeeType(const intern::Value& v) {
  switch (intern::KindOf(v)) {
    case intern::ValueKind::ArrayType:
    case intern::ValueKind::FnType:
    case intern::ValueKind::PointerType:
    case intern::ValueKind::InterfaceType:
    case intern::ValueKind::ArrayPointerType:
    case intern::ValueKind::CPointerType:
    case intern::ValueKind::StructType:
    case intern::ValueKind::EnumType:
    case intern::ValueKind::UnionType:
    case intern::ValueKind::TupleType:
    case intern::ValueKind::PrimitiveType:
      return true;
    default:
      return false;
  }
}

// The binary operator that a primitive-operation method folds as.
std::optional<Kind> primitiveOp(std::string_view name) {
  // `@neg` is absent because it takes no argument; reduceCall handles it apart. A name not listed
  // here makes the call not known.
  if (name == "@add") return Kind::Plus;
  if (name == "@sub") return Kind::Minus;
  if (name == "@mul") return Kind::Star;
  if (name == "@div") return Kind::Slash;
  if (name == "@eq") return Kind::Eq;
  if (name == "@lt") return Kind::Lt;
  if (name == "@le") return Kind::LtEq;
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> ReadInt(std::string_view lit) {
  // The `false` asks for the signed reading, so a magnitude of 2^63 does not read here;
  // reduceUnary retries with `true` for that one case.
  auto bits = token::ParseIntLitBits(lit, false);
  if (!bits.ok()) return std::nullopt;
  return static_cast<int64_t>(*bits);
}

Reducer::Reducer(Context& ctx) : ctx_(ctx) {}

void Reducer::PushEnv() { envs_.emplace_back(); }

void Reducer::PopEnv() {
  // Popping with no environment open does nothing, so an extra PopEnv is harmless to the stack.
  if (!envs_.empty()) envs_.pop_back();
}

void Reducer::Bind(const std::string& name, Index value) {
  // A binding made before any PushEnv opens an environment of its own, since back() on an empty
  // vector is undefined. That environment stays until a PopEnv removes it.
  if (envs_.empty()) PushEnv();
  // Rebinding a name replaces its value in this environment only; an outer binding is shadowed and
  // shows again after PopEnv.
  envs_.back()[name] = value;
}

Known Reducer::Lookup(std::string_view name) const {
  // Walks from the last environment pushed to the first, so the innermost binding wins.
  for (auto it = envs_.rbegin(); it != envs_.rend(); ++it) {
    auto found = it->find(std::string(name));
    if (found != it->end()) return found->second;
  }
  return std::nullopt;
}

Known Reducer::ReduceType(ast::Type* type) { return Reduce(type); }

Known Reducer::Reduce(ast::Expr* expr) {
  if (expr == nullptr) return std::nullopt;
  // The guard lives until this call returns, so nesting_ follows the depth of the recursion.
  // Helpers must recurse through Reduce or ReduceType, not reduceUncached, or their levels would
  // go uncounted and their values unrecorded.
  NestingGuard level(ctx_, nesting_, expr->Span);
  if (level.tooDeep()) return std::nullopt;
  Known value = reduceUncached(expr);
  // Only successes are recorded, and the map is not consulted before reducing. Reducing the same
  // node again under other bindings therefore computes afresh and overwrites the entry, but a
  // later failure leaves the earlier entry in place.
  if (value) ctx_.KnownValues[expr] = *value;
  return value;
}

Known Reducer::intValue(Index type, int64_t value) {
  // Held at the width of its type, as the solver holds it, so that a
  // file-scope fold and a solver fold of one expression agree.
  value = intern::WrapToType(ctx_.Pool, type, value, ctx_.targetLayout().WordSize);
  // The text is the signed decimal form of the 64-bit result, whatever the type's sign.
  return ctx_.Pool.Intern(intern::IntValue{type, std::to_string(value)});
}

// Reporting does not stop the reduction: the callers return an empty value afterwards, so the
// enclosing expression becomes not known as well.
void Reducer::reportImpure(ast::Expr* at, std::string reason) {
  ctx_.DiagAt(at, KnownImpureExpr{DiagBase(at->Span), std::move(reason)});
}

Known Reducer::reduceUncached(ast::Expr* expr) {
  intern::Pool& pool = ctx_.Pool;
  switch (expr->kind()) {
    case ast::NodeKind::IntLit: {
      Index i32 = pool.Intern(intern::PrimitiveType{intern::PrimKind::I32, ""});
      // The literal's text is kept as written, neither read nor narrowed here. That happens when
      // an operator folds it.
      return pool.Intern(intern::IntValue{i32, ast::Cast<ast::IntLit>(expr)->Value});
    }
    case ast::NodeKind::BoolLit:
      return pool.Intern(intern::BoolValue{ast::Cast<ast::BoolLit>(expr)->Value});
    case ast::NodeKind::StringLit:
      return pool.Intern(intern::StringValue{ast::Cast<ast::StringLit>(expr)->Value});
    case ast::NodeKind::ArrayLit: {
      auto* lit = ast::Cast<ast::ArrayLit>(expr);
      if (lit->Elems.empty()) return reduceZeroFilled(lit);
      std::vector<Index> elems;
      for (ast::Expr* elem : lit->Elems) {
        Known v = Reduce(elem);
        // One unknown element makes the whole literal unknown. Elements before it have already
        // been recorded under their own nodes; those after it are not reduced.
        if (!v) return std::nullopt;
        elems.push_back(*v);
      }
      return pool.Intern(intern::SeqValue{pool.SeqIntern(elems)});
    }
    case ast::NodeKind::Ident:
      return Lookup(ast::Cast<ast::Ident>(expr)->Name);
    case ast::NodeKind::KnownExpr:
      // The wrapper and its operand each get an entry in KnownValues, both with the same index.
      return Reduce(ast::Cast<ast::KnownExpr>(expr)->Operand);
    case ast::NodeKind::UnaryExpr:
      return reduceUnary(ast::Cast<ast::UnaryExpr>(expr));
    case ast::NodeKind::BinaryExpr:
      return reduceBinary(ast::Cast<ast::BinaryExpr>(expr));
    case ast::NodeKind::CallExpr:
      return reduceCall(ast::Cast<ast::CallExpr>(expr));
    case ast::NodeKind::StructExpr: {
      intern::StructType st;
      st.Origin.Mode = intern::OriginMode::Structural;
      st.Origin.Structural = true;
      for (ast::Field* field : ast::Cast<ast::StructExpr>(expr)->Fields) {
        Known t = ReduceType(field->Type);
        // A field type that is not known abandons the struct, so no partial struct type reaches
        // the pool.
        if (!t) return std::nullopt;
        st.Fields.push_back(intern::FieldEntry{field->Name, field->Public, *t});
      }
      return pool.Intern(std::move(st));
    }
    case ast::NodeKind::EnumExpr: {
      intern::EnumType et;
      et.Origin.Mode = intern::OriginMode::Structural;
      et.Origin.Structural = true;
      for (ast::Variant* variant : ast::Cast<ast::EnumExpr>(expr)->Variants) {
        // A variant without a payload still gets an entry, with an empty list, so the variants
        // keep their source order and number.
        intern::VariantEntry entry{variant->Name, {}};
        for (ast::Type* payload : variant->Payload) {
          Known t = ReduceType(payload);
          if (!t) return std::nullopt;
          entry.Payload.push_back(*t);
        }
        et.Variants.push_back(std::move(entry));
      }
      return pool.Intern(std::move(et));
    }
    case ast::NodeKind::TupleType: {
      std::vector<Index> elems;
      for (ast::Type* elem : ast::Cast<ast::TupleType>(expr)->Elems) {
        Known t = ReduceType(elem);
        if (!t) return std::nullopt;
        elems.push_back(*t);
      }
      return pool.Intern(intern::TupleType{pool.SeqIntern(elems)});
    }
    case ast::NodeKind::PointerType: {
      auto* ptr = ast::Cast<ast::PointerType>(expr);
      Known elem = ReduceType(ptr->Element);
      if (!elem) return std::nullopt;
      // A read-only pointer stays read-only: dropping `con` here would let a
      // known type grant write access that the source never did.
      return pool.Intern(intern::PointerType{*elem, ptr->Const});
    }
    case ast::NodeKind::ArrayPointerType: {
      auto* ptr = ast::Cast<ast::ArrayPointerType>(expr);
      Known elem = ReduceType(ptr->Element);
      if (!elem) return std::nullopt;
      return pool.Intern(intern::ArrayPointerType{*elem, ptr->Const});
    }
    case ast::NodeKind::CPointerType: {
      Known elem = ReduceType(ast::Cast<ast::CPointerType>(expr)->Element);
      if (!elem) return std::nullopt;
      return pool.Intern(intern::CPointerType{*elem});
    }
    case ast::NodeKind::ArrayType:
      return reduceArrayType(ast::Cast<ast::ArrayType>(expr));
    default:
      // Other node kinds are not known, and no diagnostic is given.
      return std::nullopt;
  }
}

Known Reducer::reduceZeroFilled(ast::ArrayLit* lit) {
  intern::Pool& pool = ctx_.Pool;
  auto* written = ast::As<ast::ArrayType>(lit->ElemType);
  auto* length = written != nullptr ? ast::As<ast::Ident>(written->Length) : nullptr;
  // `[_]T[]` and a literal without a written type have no elements.
  if (written == nullptr || written->Length == nullptr || (length != nullptr && length->Name == "_")) {
    return pool.Intern(intern::SeqValue{pool.SeqIntern({})});
  }
  // Going through ReduceType also records the written array type under its own node.
  Known type = ReduceType(written);
  if (!type) return std::nullopt;
  uint64_t scalars = 0;
  return zeroOf(*type, scalars);
}

Known Reducer::zeroOf(Index type, uint64_t& scalars) {
  // Past this many scalars a zeroed array is left to the solver, which
  // leaves it to run time.
  constexpr uint64_t kMaxScalars = uint64_t{1} << 16;
  intern::Pool& pool = ctx_.Pool;
  if (const auto* p = pool.GetIf<intern::PrimitiveType>(type)) {
    // Counts this scalar for the enclosing array, which multiplies it by its length.
    scalars = 1;
    if (intern::IsIntegerPrim(p->Kind)) return pool.Intern(intern::IntValue{type, "0"});
    if (intern::IsFloatKind(p->Kind)) {
      return pool.Intern(intern::FloatValue{type, "0"});
    }
    if (p->Kind == intern::PrimKind::Bool) return pool.Intern(intern::BoolValue{false});
    return std::nullopt;
  }
  // Arrays of arrays of scalars; the members of other types are the
  // solver's to know.
  const auto* at = pool.GetIf<intern::ArrayType>(type);
  // A negative length is how reduceArrayType marks a length it could not compute, so there is no
  // element count to fill.
  if (at == nullptr || at->Len < 0) return std::nullopt;
  auto len = static_cast<uint64_t>(at->Len);
  uint64_t each = 0;
  // With length 0 the element type is not examined. Known(0) is only a placeholder that passes the
  // check below; it is not stored, because the element list is then empty.
  Known elem = len == 0 ? Known(0) : zeroOf(at->Elem, each);
  if (!elem) return std::nullopt;
  // Dividing the limit avoids a product that could overflow. For 256 arrays of 256 scalars, 65536
  // / 256 is 256 and 256 is not above it, so the array is filled; for 300 of 300, 65536 / 300 is
  // 218 and 300 exceeds it, so the result is not known.
  if (len > 0 && each > kMaxScalars / len) return std::nullopt;
  scalars = each * len;
  std::vector<Index> elems(len, *elem);
  return pool.Intern(intern::SeqValue{pool.SeqIntern(elems)});
}

Known Reducer::reduceArrayType(ast::ArrayType* array) {
  intern::Pool& pool = ctx_.Pool;
  Known elem = ReduceType(array->Element);
  if (!elem) return std::nullopt;
  intern::ArrayType at;
  at.Elem = *elem;
  if (array->Length == nullptr) {
    at.Len = 0;
  } else {
    // Starts as an unknown length that keeps its expression; both are replaced only if the length
    // reduces to a readable integer. `[2 + 2]T` ends with Len 4 and no LenExpr, while a length
    // naming an unbound identifier stays at -1 with its expression. Either way the array type
    // itself is known.
    at.Len = -1;
    at.LenExpr = array->Length;
    if (Known len = Reduce(array->Length)) {
      if (const auto* iv = pool.GetIf<intern::IntValue>(*len)) {
        if (auto n = ReadInt(iv->Lit)) {
          at.Len = *n;
          at.LenExpr = nullptr;
        }
      }
    }
  }
  return pool.Intern(std::move(at));
}

Known Reducer::reduceUnary(ast::UnaryExpr* unary) {
  intern::Pool& pool = ctx_.Pool;
  Known operand = Reduce(unary->Operand);
  if (!operand) return std::nullopt;
  const intern::Value& v = pool.Get(*operand);
  switch (unary->Op) {
    case Kind::Minus: {
      const auto* iv = std::get_if<intern::IntValue>(&v);
      if (iv == nullptr) return std::nullopt;
      auto n = ReadInt(iv->Lit);
      if (!n) {
        // The magnitude of the most negative i64 reads only unsigned; its
        // negation is that value, as the same line inside a function gives.
        auto magnitude = token::ParseIntLitBits(iv->Lit, true);
        if (magnitude.ok() && *magnitude == uint64_t{1} << 63) {
          return intValue(iv->Type, std::numeric_limits<int64_t>::min());
        }
        // Any other text that does not read is an error here, whereas reduceBinary and reduceCall
        // give up silently on such an operand.
        reportImpure(unary, "operand not representable as int64");
        return std::nullopt;
      }
      return intValue(iv->Type, wrapNeg(*n));
    }
    case Kind::Star:
      // Prefix `*` on a type spells a pointer type, built without the read-only flag.
      // Multiplication is a binary node and goes to foldInts.
      if (!isPointeeType(v)) return std::nullopt;
      return pool.Intern(intern::PointerType{*operand, false});
    case Kind::Bang:
      if (const auto* bv = std::get_if<intern::BoolValue>(&v)) {
        return pool.Intern(intern::BoolValue{!bv->V});
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Known Reducer::foldInts(Kind op, Index type, int64_t lhs, int64_t rhs, ast::Expr* at) {
  intern::Pool& pool = ctx_.Pool;
  switch (op) {
    case Kind::Plus:
      return intValue(type, wrapAdd(lhs, rhs));
    case Kind::Minus:
      return intValue(type, wrapSub(lhs, rhs));
    case Kind::Star:
      return intValue(type, wrapMul(lhs, rhs));
    case Kind::Slash:
      // Tested before dividing, since an integer division by zero is undefined in C++ and would
      // happen inside the compiler itself.
      if (rhs == 0) {
        reportImpure(at, "division by zero at known time");
        return std::nullopt;
      }
      // Dividing the most negative value by -1 overflows; it wraps to itself.
      if (rhs == -1) return intValue(type, wrapNeg(lhs));
      // C++ division drops the fraction toward zero: -7 / 2 gives -3.
      return intValue(type, lhs / rhs);
    case Kind::Eq:
      return pool.Intern(intern::BoolValue{lhs == rhs});
    case Kind::NotEq:
      return pool.Intern(intern::BoolValue{lhs != rhs});
    default:
      // Leaves the switch instead of returning, because the ordering operators are still to be
      // handled below.
      break;
  }
  // Orderings compare by the sign of the operands' type.
  if (intern::IsUnsignedInt(pool, type)) {
    // The same bits are compared as unsigned: an operand held as -1 becomes 2^64 - 1, so 1 < -1
    // holds for an unsigned type and fails for a signed one.
    uint64_t a = static_cast<uint64_t>(lhs), b = static_cast<uint64_t>(rhs);
    switch (op) {
      case Kind::Lt:
        return pool.Intern(intern::BoolValue{a < b});
      case Kind::Gt:
        return pool.Intern(intern::BoolValue{a > b});
      case Kind::LtEq:
        return pool.Intern(intern::BoolValue{a <= b});
      case Kind::GtEq:
        return pool.Intern(intern::BoolValue{a >= b});
      default:
        return std::nullopt;
    }
  }
  switch (op) {
    case Kind::Lt:
      return pool.Intern(intern::BoolValue{lhs < rhs});
    case Kind::Gt:
      return pool.Intern(intern::BoolValue{lhs > rhs});
    case Kind::LtEq:
      return pool.Intern(intern::BoolValue{lhs <= rhs});
    case Kind::GtEq:
      return pool.Intern(intern::BoolValue{lhs >= rhs});
    default:
      return std::nullopt;
  }
}

Known Reducer::reduceBinary(ast::BinaryExpr* binary) {
  intern::Pool& pool = ctx_.Pool;
  // Both sides always: there is no short-circuit at known time.
  Known lhs = Reduce(binary->LHS);
  Known rhs = Reduce(binary->RHS);
  // Checked only after both sides were reduced, so a known side is recorded even when the other is
  // not. It also means `false && 1 / 0 == 1` reports the division by zero.
  if (!lhs || !rhs) return std::nullopt;
  const intern::Value& a = pool.Get(*lhs);
  const intern::Value& b = pool.Get(*rhs);
  if (const auto* ia = std::get_if<intern::IntValue>(&a)) {
    const auto* ib = std::get_if<intern::IntValue>(&b);
    if (ib == nullptr) return std::nullopt;
    auto x = ReadInt(ia->Lit);
    auto y = ReadInt(ib->Lit);
    if (!x || !y) return std::nullopt;
    // The result takes the left operand's type, and the right operand's type is not compared with
    // it. This lets an i32 literal combine with a narrower value: a u8 of 250 plus the literal 10
    // gives 260, which wraps to 4.
    return foldInts(binary->Op, ia->Type, *x, *y, binary);
  }
  if (const auto* ba = std::get_if<intern::BoolValue>(&a)) {
    const auto* bb = std::get_if<intern::BoolValue>(&b);
    if (bb == nullptr) return std::nullopt;
    switch (binary->Op) {
      case Kind::Eq:
        return pool.Intern(intern::BoolValue{ba->V == bb->V});
      case Kind::NotEq:
        return pool.Intern(intern::BoolValue{ba->V != bb->V});
      case Kind::AmpAmp:
        return pool.Intern(intern::BoolValue{ba->V && bb->V});
      case Kind::PipePipe:
        return pool.Intern(intern::BoolValue{ba->V || bb->V});
      default:
        return std::nullopt;
    }
  }
  if (const auto* sa = std::get_if<intern::StringValue>(&a)) {
    const auto* sb = std::get_if<intern::StringValue>(&b);
    if (sb == nullptr) return std::nullopt;
    // Strings fold only under equality and inequality; they are compared by content.
    switch (binary->Op) {
      case Kind::Eq:
        return pool.Intern(intern::BoolValue{sa->V == sb->V});
      case Kind::NotEq:
        return pool.Intern(intern::BoolValue{sa->V != sb->V});
      default:
        return std::nullopt;
    }
  }
  // Known values of other kinds, such as types and sequences, have no operators here.
  return std::nullopt;
}

// A call of a primitive operation method on a known integer: `x.@add(2)`,
// `x.@neg()`.
Known Reducer::reduceCall(ast::CallExpr* call) {
  intern::Pool& pool = ctx_.Pool;
  auto* field = ast::As<ast::FieldExpr>(call->Callee);
  if (field == nullptr) return std::nullopt;
  bool neg = field->Name == "@neg";
  std::optional<Kind> op = primitiveOp(field->Name);
  // The name is tested before anything is reduced, so a call of another method leaves its subject
  // and arguments untouched.
  if (!neg && !op) return std::nullopt;
  Known subject = Reduce(field->Subject);
  if (!subject) return std::nullopt;
  const auto* is = pool.GetIf<intern::IntValue>(*subject);
  if (neg) {
    if (!call->Args.empty() || is == nullptr) return std::nullopt;
    auto n = ReadInt(is->Lit);
    if (!n) return std::nullopt;
    return intValue(is->Type, wrapNeg(*n));
  }
  // The count must be checked before Args[0] is read.
  if (call->Args.size() != 1) return std::nullopt;
  Known arg = Reduce(call->Args[0]);
  if (!arg || is == nullptr) return std::nullopt;
  const auto* ia = pool.GetIf<intern::IntValue>(*arg);
  if (ia == nullptr) return std::nullopt;
  auto x = ReadInt(is->Lit);
  auto y = ReadInt(ia->Lit);
  if (!x || !y) return std::nullopt;
  // `op` is set at this point: the negation has returned above, and a name without an operator was
  // turned away earlier. For `7.@div(2)` this folds 7 and 2 under Slash to 3, and a zero divisor
  // is reported at the call.
  return foldInts(*op, is->Type, *x, *y, call);
}

}  // namespace ryn::transform::known
