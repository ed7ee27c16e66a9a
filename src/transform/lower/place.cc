// Places: dereference, address-of, element access and slices, and the
// assignments that write through a member, a pointer or an element.
//
// Element access is checked: an array pointer counts a negative index from
// its end, a fixed-length array takes none, and an index outside the length
// panics. Index arithmetic is i32 arithmetic; an index of a wider type is
// range-checked before it is narrowed, since a wrapped value would name some
// other element.
#include <limits>

#include "transform/lower/producer.h"

namespace ryn::transform::lower {

namespace {

// Reason text for a single element access; a slice whose range is written out gives its own texts,
// which tell a bad start from a bad end.
constexpr std::string_view kIndexOutOfBounds = "array index out of bounds";

// Builds a new node on each call, so a slot that is read several times, as an index is by its
// checks and its address, gets a separate read for each place in the tree.
lir::Node* getSlot(Producer& p, SlotID slot, Index ty, lir::NodeID src) {
  auto* g = p.make<lir::Get>(ty, src);
  g->Slot = slot;
  return g;
}

lir::Node* setSlot(Producer& p, SlotID slot, lir::Node* value, lir::NodeID src) {
  auto* s = p.make<lir::Set>(p.unit(), src);
  s->Slot = slot;
  s->Value = value;
  return s;
}

// The number is interned as decimal text under the given type, so a caller passes the type of the
// other operand to keep both sides of a comparison or sum alike.
lir::Node* typedConst(Producer& p, Index ty, int64_t n, lir::NodeID src) {
  auto* c = p.make<lir::Const>(ty, src);
  c->Value = p.ctx().Pool.Intern(intern::IntValue{ty, std::to_string(n)});
  return c;
}

// The result type comes from the caller and is not derived from the operands: comparisons pass
// Bool, index arithmetic passes i32.
lir::Node* binOp(Producer& p, lir::OpKind op, Index ty, lir::Node* l, lir::Node* r, lir::NodeID src) {
  auto* b = p.make<lir::BinOp>(ty, src);
  b->Op = op;
  b->L = l;
  b->R = r;
  return b;
}

lir::Node* compare(Producer& p, lir::OpKind op, lir::Node* l, lir::Node* r, lir::NodeID src) {
  return binOp(p, op, p.prim(PrimKind::Bool), l, r, src);
}

// There is no else branch, so when the condition is false control goes on to the next statement of
// the enclosing block. The checks below rely on this to run one after another.
lir::Node* ifThen(Producer& p, lir::Node* cond, lir::Node* then, lir::NodeID src) {
  auto* i = p.make<lir::If>(p.unit(), src);
  i->Cond = cond;
  i->Then = then;
  return i;
}

// The integer value of a constant node, when it is one.
std::optional<int64_t> constInt(const intern::Pool& pool, const lir::Node* n) {
  auto* c = n->As<lir::Const>();
  // A zero Value means that the constant node has no interned value, so there is nothing to look
  // up.
  if (c == nullptr || c->Value == 0) return std::nullopt;
  auto* iv = pool.GetIf<intern::IntValue>(c->Value);
  if (iv == nullptr) return std::nullopt;
  auto bits = intern::IntBits(pool, *iv, c->Type());
  if (!bits) return std::nullopt;
  // An unsigned value above the signed range is outside every length.
  if (intern::IsUnsignedInt(pool, c->Type()) && *bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  // The 64 bits are reinterpreted as signed, so a pattern of all ones reads as -1. The caller has
  // to test for a negative result itself.
  return static_cast<int64_t>(*bits);
}

}  // namespace

// ---- Dereference and addresses ----

Index Producer::pointeeOf(const ast::Node* node) const {
  // Zero stands for both an untyped node and a type that is no plain or C pointer. An array
  // pointer gives zero too, so it cannot be dereferenced or assigned through with a star.
  Index t = nodeType(node);
  if (t == 0) return 0;
  if (auto* p = ctx_.Pool.GetIf<intern::PointerType>(t)) return p->Elem;
  if (auto* p = ctx_.Pool.GetIf<intern::CPointerType>(t)) return p->Elem;
  return 0;
}

// A null operand is passed up without a skip here; a reason is recorded only for the failure found
// at this level, the operand that is not a pointer.
lir::Node* Producer::unaryStar(ast::UnaryExpr* e) {
  lir::Node* ptr = expr(e->Operand);
  if (ptr == nullptr) return nullptr;
  Index pointee = pointeeOf(e->Operand);
  if (pointee == 0) {
    skip("deref of non-pointer");
    return nullptr;
  }
  auto* load = make<lir::Load>(pointee, e);
  load->Ptr = ptr;
  return load;
}

// The pointer type is the solved type of the address-of expression itself, not one made up from
// the operand, so an unsolved expression fails before its operand is lowered.
lir::Node* Producer::addressOf(ast::UnaryExpr* e) {
  Index p = nodeType(e);
  if (p == 0) {
    skip("address-of without solved type");
    return nullptr;
  }
  return placeAddr(e->Operand, p, e->NodeID());
}

// Fields and identifiers are first lowered as places and then wrapped in AddrOf. Elements take
// another way, because their lowering computes an address to begin with. Any other operand fails.
lir::Node* Producer::placeAddr(ast::Expr* place, Index ptrType, lir::NodeID src) {
  lir::Node* node = nullptr;
  if (auto* fe = ast::As<ast::FieldExpr>(place)) {
    node = fieldExpr(fe);
    if (node == nullptr) return nullptr;
  } else if (auto* id = ast::As<ast::Ident>(place)) {
    node = identPlace(id);
    if (node == nullptr) {
      skip("address-of unsupported identifier");
      return nullptr;
    }
  } else if (auto* ix = ast::As<ast::IndexExpr>(place)) {
    // The result is already a pointer of the wanted type, with its bounds checks in front; an
    // AddrOf around it would take the address of that pointer value.
    return elemAddr(ix, ptrType);
  } else {
    skip("address-of unsupported operand");
    return nullptr;
  }
  auto* a = make<lir::AddrOf>(ptrType, src);
  a->Place = node;
  return a;
}

// The scope is searched before the globals, so a local hides a global of the same name. Null means
// neither was found, and no skip is recorded here: placeAddr does that.
lir::Node* Producer::identPlace(ast::Ident* id) {
  if (const SlotID* slot = scope_.find(id->Name)) {
    Index t = nodeType(id);
    // An identifier without a solved type takes the type its slot was declared with.
    return getSlot(*this, *slot, t != 0 ? t : fn_->Slots[*slot].Type, id->NodeID());
  }
  if (auto global = globalSlotDecl(id)) {
    auto* get = make<lir::GlobalGet>(global->second, id);
    get->Name = mod_.GlobalName(global->first);
    return get;
  }
  return nullptr;
}

// ---- Elements ----

Index Producer::rawElemType(ast::IndexExpr* ix) const {
  // Covers fixed arrays and C pointers only. An array pointer yields zero, so callers ask
  // arrayPointerOf first, or they would report such a subject as not indexable.
  Index t = nodeType(ix->Subject);
  if (t == 0) return 0;
  if (auto* a = ctx_.Pool.GetIf<intern::ArrayType>(t)) return a->Elem;
  if (auto* p = ctx_.Pool.GetIf<intern::CPointerType>(t)) return p->Elem;
  return 0;
}

const intern::ArrayPointerType* Producer::arrayPointerOf(const ast::Node* node) const {
  Index t = nodeType(node);
  return t == 0 ? nullptr : ctx_.Pool.GetIf<intern::ArrayPointerType>(t);
}

bool Producer::rangeIndexTyped(const ast::Node* node) const {
  const ast::ValueDecl* range = ctx_.WellKnown.Range;
  Index t = nodeType(node);
  if (range == nullptr || t == 0) return false;
  auto* s = ctx_.Pool.GetIf<intern::StructType>(t);
  // The match is on the declaration the struct comes from, not on its shape, so another struct
  // with the same three fields is not taken for a range.
  return s != nullptr && s->Origin.Mode == intern::OriginMode::Nominal && s->Origin.DeclSite == range;
}

// The text is copied into an interned string value typed as an array pointer to u8. Any reason
// text passes through here, those of slices included.
lir::Node* Producer::arrayOOBReason(lir::NodeID src, std::string_view text) {
  Index bytes = ctx_.Pool.Intern(intern::ArrayPointerType{prim(PrimKind::U8), true});
  auto* c = make<lir::Const>(bytes, src);
  c->Value = ctx_.Pool.Intern(intern::StringValue{std::string(text)});
  return c;
}

// Statements placed after this one may assume that the condition was false; the sequences of
// checks below are built on that.
lir::Node* Producer::panicIf(lir::Node* cond, lir::NodeID src, std::string_view reason) {
  auto* panic = make<lir::Panic>(unit_, src);
  panic->Reason = arrayOOBReason(src, reason);
  return ifThen(*this, cond, panic, src);
}

// The pointer is cast to an unsigned word so that the null test becomes an ordinary integer
// comparison with zero.
lir::Node* Producer::panicIfNull(lir::Node* ptr, lir::NodeID src, std::string_view reason) {
  auto* bits = make<lir::Cast>(prim(PrimKind::UW), src);
  bits->Operand = ptr;
  return panicIfZero(bits, src, reason);
}

// The zero takes the type of the word, so the node passed in must carry its integer type already.
lir::Node* Producer::panicIfZero(lir::Node* word, lir::NodeID src, std::string_view reason) {
  return panicIf(compare(*this, lir::OpKind::Eq, word, typedConst(*this, word->Type(), 0, src), src), src, reason);
}

// Appends to `out` the statements that evaluate the value once and store it as i32, and returns
// the slot. The caller must keep the order of `out`, and may overwrite the slot, as the
// negative-index wrap does.
SlotID Producer::indexSlot(lir::Node* value, Index from, lir::NodeID src, std::string_view reason,
                           std::vector<lir::Node*>& out) {
  Index i32 = prim(PrimKind::I32);
  lir::Node* init = value;
  auto* p = from != 0 && from != i32 ? ctx_.Pool.GetIf<intern::PrimitiveType>(from) : nullptr;
  if (p != nullptr && intern::IsIntegerPrim(p->Kind)) {
    // The width of word-sized kinds depends on the target: with 32-bit words a signed word index
    // needs no range check, while an unsigned one still does.
    int bits = intern::IntKindBits(p->Kind, ctx_.targetLayout().WordSize);
    bool isUnsigned = intern::UnsignedIntKind(p->Kind);
    // Only types with values outside i32 are checked. A u32 of 4294967295 would narrow to -1 and
    // then name the last element of an array pointer; a u8 or i16 always fits and goes straight to
    // the cast.
    if (bits > 32 || (isUnsigned && bits == 32)) {
      // The wide value is read by the tests and again by the cast, so it goes into a temporary
      // first; otherwise an index with side effects would run more than once.
      auto [let, wide] = temp(value, from);
      out.push_back(let);
      // An unsigned value cannot lie below the i32 range, so it gets the upper test alone. A
      // signed 64-bit -1 passes both tests and remains -1 for the caller to deal with.
      if (!isUnsigned) {
        lir::Node* low = typedConst(*this, from, std::numeric_limits<int32_t>::min(), src);
        out.push_back(panicIf(compare(*this, lir::OpKind::Lt, wide(), low, src), src, reason));
      }
      lir::Node* high = typedConst(*this, from, std::numeric_limits<int32_t>::max(), src);
      out.push_back(panicIf(compare(*this, lir::OpKind::Gt, wide(), high, src), src, reason));
      init = wide();
    }
    auto* cast = make<lir::Cast>(i32, src);
    cast->Operand = init;
    init = cast;
  }
  // The slot has no name, so source code cannot refer to it. An index that is i32 already, or
  // whose type is no integer primitive, is stored as it came.
  SlotID slot = addSlot("", i32);
  auto* let = make<lir::Let>(unit_, src);
  let->Slot = slot;
  let->Init = init;
  out.push_back(let);
  return slot;
}

// Returns the checks and a builder for the address, which is valid only after those checks have
// run. With length 5, index -2 becomes 3 and is accepted, -6 becomes -1 and panics at the lower
// test, and 5 panics at the upper one.
std::optional<ElementAccess> Producer::arrayPointerBounds(ast::Expr* subject, ast::Expr* index, Index elem,
                                                          lir::NodeID src) {
  Index a = nodeType(subject);
  if (a == 0) {
    skip("array-pointer index with untyped subject");
    return std::nullopt;
  }
  lir::Node* s = expr(subject);
  if (s == nullptr) return std::nullopt;
  lir::Node* i = expr(index);
  if (i == nullptr) return std::nullopt;
  Index i32 = prim(PrimKind::I32);
  ElementAccess acc;
  // The array pointer is copied into a temporary ahead of the index, so the subject runs once and
  // first, and the base and the length used below come from the same value.
  auto [let, ap] = temp(s, a);
  acc.checks.push_back(let);
  auto len = [this, ap, i32, src]() -> lir::Node* {
    auto* f = make<lir::FieldGet>(i32, src);
    f->Subject = ap();
    // Position 1 of an array pointer is its length and position 0 its base address;
    // arrayPointerSlice builds its result in the same order.
    f->Field = 1;
    return f;
  };
  Index from = nodeType(index);
  SlotID slot = indexSlot(i, from != 0 ? from : i->Type(), src, kIndexOutOfBounds, acc.checks);
  auto idx = [this, slot, i32, src]() { return getSlot(*this, slot, i32, src); };
  lir::Node* zero = typedConst(*this, i32, 0, src);
  // The length is added at most once and the sum is written back to the slot, so later reads see
  // the wrapped index.
  acc.checks.push_back(ifThen(*this, compare(*this, lir::OpKind::Lt, idx(), zero, src),
                              setSlot(*this, slot, binOp(*this, lir::OpKind::Add, i32, len(), idx(), src), src),
                              src));
  // This second negative test catches an index that was further below zero than the array is long.
  // It has to follow the wrap, or every index counted from the end would panic.
  acc.checks.push_back(panicIf(compare(*this, lir::OpKind::Lt, idx(), typedConst(*this, i32, 0, src), src), src,
                               kIndexOutOfBounds));
  acc.checks.push_back(panicIf(compare(*this, lir::OpKind::Ge, idx(), len(), src), src, kIndexOutOfBounds));
  Index cptr = ctx_.Pool.Intern(intern::CPointerType{elem});
  // The builder reads only the temporary and the slot, so the address uses the wrapped index and
  // neither the subject nor the index expression runs again.
  acc.addr = [this, ap, idx, cptr, elem, src]() -> lir::Node* {
    auto* base = make<lir::FieldGet>(cptr, src);
    base->Subject = ap();
    base->Field = 0;
    auto* add = make<lir::PtrAdd>(cptr, src);
    add->Ptr = base;
    add->Delta = idx();
    add->Elem = elem;
    return add;
  };
  return acc;
}

// A fixed-length array is its own address, so the subject is not copied
// into a temporary: the element is read or written in place. The index is
// evaluated and checked first, the subject after it. The address builder
// must be called once: it hands out the lowered subject itself.
std::optional<ElementAccess> Producer::fixedArrayBounds(ast::IndexExpr* ix, Index elem) {
  auto* array = ctx_.Pool.GetIf<intern::ArrayType>(nodeType(ix->Subject));
  lir::Node* s = expr(ix->Subject);
  if (s == nullptr) return std::nullopt;
  lir::Node* i = expr(ix->Index);
  if (i == nullptr) return std::nullopt;
  lir::NodeID src = ix->NodeID();
  Index i32 = prim(PrimKind::I32);
  ElementAccess acc;
  std::function<lir::Node*()> delta;
  auto known = constInt(ctx_.Pool, i);
  // For an array of length 4, constant 3 takes this path, while 4 and -1 go to the run-time checks
  // and panic when executed. A negative Len, which marks a run-time length, fails the last
  // comparison, so even constant 0 is checked there.
  if (known && *known >= 0 && array != nullptr && *known < array->Len) {
    // A constant index inside the length needs no check at run time.
    int64_t n = *known;
    delta = [this, i32, n, src]() { return typedConst(*this, i32, n, src); };
  } else {
    Index from = nodeType(ix->Index);
    SlotID slot = indexSlot(i, from != 0 ? from : i->Type(), src, kIndexOutOfBounds, acc.checks);
    delta = [this, slot, i32, src]() { return getSlot(*this, slot, i32, src); };
    // There is no wrap before this test, unlike for array pointers: -1 panics here instead of
    // naming the last element.
    acc.checks.push_back(
        panicIf(compare(*this, lir::OpKind::Lt, delta(), typedConst(*this, i32, 0, src), src), src, kIndexOutOfBounds));
    // A length known only at run time is not checked from above.
    if (array != nullptr && array->Len >= 0) {
      acc.checks.push_back(panicIf(compare(*this, lir::OpKind::Ge, delta(), typedConst(*this, i32, array->Len, src), src),
                                   src, kIndexOutOfBounds));
    }
  }
  acc.addr = [this, s, delta, elem, src]() -> lir::Node* {
    auto* add = make<lir::PtrAdd>(ctx_.Pool.Intern(intern::CPointerType{elem}), src);
    add->Ptr = s;
    add->Delta = delta();
    add->Elem = elem;
    return add;
  };
  return acc;
}

// The result always has type ptrType. When checks are needed it is a block that runs them and ends
// in the address, so the caller can use it as one expression.
lir::Node* Producer::elemAddr(ast::IndexExpr* ix, Index ptrType) {
  // An element of an array pointer is a place like any other: its address
  // is taken after the same bounds checks as a read.
  if (const auto* ap = arrayPointerOf(ix->Subject)) {
    auto acc = arrayPointerBounds(ix->Subject, ix->Index, ap->Elem, ix->NodeID());
    if (!acc) return nullptr;
    lir::Node* addr = acc->addr();
    // The builder types its address as a C pointer; the requested type replaces that, so that the
    // address agrees with the block around it.
    addr->Meta.Ty = ptrType;
    acc->checks.push_back(addr);
    return block(ptrType, ix, 0, std::move(acc->checks));
  }
  Index elem = rawElemType(ix);
  if (elem == 0) {
    skip("element address of non-indexable subject");
    return nullptr;
  }
  if (ctx_.Pool.GetIf<intern::ArrayType>(nodeType(ix->Subject)) != nullptr) {
    auto acc = fixedArrayBounds(ix, elem);
    if (!acc) return nullptr;
    lir::Node* addr = acc->addr();
    addr->Meta.Ty = ptrType;
    // With no checks, as for a constant index in range, the bare address is enough and no block is
    // made.
    if (acc->checks.empty()) return addr;
    acc->checks.push_back(addr);
    return block(ptrType, ix, 0, std::move(acc->checks));
  }
  // A C pointer has no length to check against.
  lir::Node* s = expr(ix->Subject);
  if (s == nullptr) return nullptr;
  lir::Node* i = expr(ix->Index);
  if (i == nullptr) return nullptr;
  Index from = nodeType(ix->Index);
  if (from == 0) from = i->Type();
  Index word = prim(PrimKind::IW);
  // Here i32 and signed word indexes are used as they are, and other integer types are cast to the
  // signed word. No slot is needed, since nothing reads the index a second time.
  if (auto* p = from != 0 ? ctx_.Pool.GetIf<intern::PrimitiveType>(from) : nullptr;
      p != nullptr && intern::IsIntegerPrim(p->Kind) && p->Kind != PrimKind::I32 && p->Kind != PrimKind::IW) {
    auto* cast = make<lir::Cast>(word, ix->Index);
    cast->Operand = i;
    i = cast;
  }
  auto* add = make<lir::PtrAdd>(ptrType, ix);
  add->Ptr = s;
  add->Delta = i;
  add->Elem = elem;
  return add;
}

// Tries the cases in order: an index that stands for a call, an array pointer, then fixed arrays
// and C pointers. In the latter two groups a range index makes a slice and any other index a load.
lir::Node* Producer::indexExpr(ast::IndexExpr* ix) {
  ast::CallExpr* subst = nullptr;
  // The substitutions of the current instance come before those of the context, so an instance can
  // have its own call for the same index expression.
  if (f_.Instance != nullptr) {
    auto& m = f_.Instance->Overlays.IndexCallSubst;
    if (auto it = m.find(ix); it != m.end()) subst = it->second;
  }
  if (subst == nullptr) {
    if (auto it = ctx_.IndexCallSubst.find(ix); it != ctx_.IndexCallSubst.end()) subst = it->second;
  }
  if (subst != nullptr) return call(subst, false);
  if (const auto* ap = arrayPointerOf(ix->Subject)) {
    if (rangeIndexTyped(ix->Index)) return arrayPointerSlice(ix, ap->Elem);
    return arrayPointerRead(ix, ap->Elem);
  }
  Index elem = rawElemType(ix);
  if (elem == 0) {
    skip("index of non-indexable subject");
    return nullptr;
  }
  // A C pointer gets here as well as a fixed array; arrayPointerSlice turns it down, having no
  // length to bound the slice with.
  if (rangeIndexTyped(ix->Index)) return arrayPointerSlice(ix, elem);
  Index t = nodeType(ix);
  if (t == 0) t = elem;
  Index ptr = ctx_.Pool.Intern(intern::PointerType{elem, false});
  // Handled apart from elemAddr so that the load stands in the same block as its checks, or alone
  // when there are none.
  if (ctx_.Pool.GetIf<intern::ArrayType>(nodeType(ix->Subject)) != nullptr) {
    auto acc = fixedArrayBounds(ix, elem);
    if (!acc) return nullptr;
    auto* load = make<lir::Load>(t, ix);
    load->Ptr = acc->addr();
    load->Ptr->Meta.Ty = ptr;
    if (acc->checks.empty()) return load;
    acc->checks.push_back(load);
    return block(t, ix, 0, std::move(acc->checks));
  }
  // Only C pointers are left at this point, so the address carries no bounds check.
  lir::Node* addr = elemAddr(ix, ptr);
  if (addr == nullptr) return nullptr;
  auto* load = make<lir::Load>(t, ix);
  load->Ptr = addr;
  return load;
}

// The load is pushed last, which makes it both the value of the block and the first access to
// memory after the checks.
lir::Node* Producer::arrayPointerRead(ast::IndexExpr* ix, Index elem) {
  auto acc = arrayPointerBounds(ix->Subject, ix->Index, elem, ix->NodeID());
  if (!acc) return nullptr;
  Index t = nodeType(ix);
  if (t == 0) t = elem;
  auto* load = make<lir::Load>(t, ix);
  load->Ptr = acc->addr();
  acc->checks.push_back(load);
  return block(t, ix, 0, std::move(acc->checks));
}

// The assigned value hangs under the store, and the store follows the checks in the block, so an
// index out of range panics before the right-hand side runs.
Lowered Producer::arrayPointerWrite(ast::IndexExpr* ix, ast::AssignStmt* s, Index elem) {
  auto acc = arrayPointerBounds(ix->Subject, ix->Index, elem, ix->NodeID());
  if (!acc) return Lowered::Fail();
  lir::Node* v = flowExpr(s->RHS, elem);
  if (v == nullptr) {
    skip("assignment with unhandled value");
    return Lowered::Fail();
  }
  auto* store = make<lir::Store>(unit_, s);
  store->Ptr = acc->addr();
  store->Value = v;
  acc->checks.push_back(store);
  return Lowered::Of(block(unit_, s, 0, std::move(acc->checks)));
}

// A slice of an array pointer or of a fixed-length array. Negative ends
// count from the end before an inclusive end is moved past its element, so
// `s[0...-1]` is the whole array.
lir::Node* Producer::arrayPointerSlice(ast::IndexExpr* ix, Index elem) {
  lir::NodeID src = ix->NodeID();
  Index a = nodeType(ix->Subject);
  if (a == 0) {
    skip("array-pointer slice with untyped subject");
    return nullptr;
  }
  auto* array = ctx_.Pool.GetIf<intern::ArrayType>(a);
  // A slice needs a length for its wraps and its upper test, and a negative Len means the type
  // does not supply one.
  if (array != nullptr && array->Len < 0) {
    skip("slice of an array of run-time length");
    return nullptr;
  }
  if (array == nullptr && ctx_.Pool.GetIf<intern::ArrayPointerType>(a) == nullptr) {
    skip("slice of a C pointer");
    return nullptr;
  }
  Index i32 = prim(PrimKind::I32);
  Index cptr = ctx_.Pool.Intern(intern::CPointerType{elem});
  Index r = nodeType(ix);
  if (r == 0) r = ctx_.Pool.Intern(intern::ArrayPointerType{elem, false});
  lir::Node* s = expr(ix->Subject);
  if (s == nullptr) return nullptr;
  std::vector<lir::Node*> out;

  // The base address and the length: an array pointer's fields, read from a
  // temporary; a fixed array's own address and its length.
  std::function<lir::Node*()> base;
  std::function<lir::Node*()> len;
  if (array != nullptr) {
    int64_t n = array->Len;
    // This hands out the lowered subject itself, so it may be called only once; the pointer sum
    // near the end is that call. The length is a constant and can be built as often as needed.
    base = [s]() { return s; };
    len = [this, i32, n, src]() { return typedConst(*this, i32, n, src); };
  } else {
    auto [let, ap] = temp(s, a);
    out.push_back(let);
    auto field = [this, ap, src](Index ty, int64_t pos) -> lir::Node* {
      auto* f = make<lir::FieldGet>(ty, src);
      f->Subject = ap();
      f->Field = pos;
      return f;
    };
    base = [field, cptr]() { return field(cptr, 0); };
    len = [field, i32]() { return field(i32, 1); };
  }

  // The start S and end N, and whether the end is inclusive: from the range
  // literal's own bounds, else from the fields of the range value.
  SlotID start = 0;
  SlotID end = 0;
  std::function<lir::Node*()> inclusive;
  bool alwaysInclusive = false;
  if (auto* lit = ast::As<ast::RangeExpr>(ix->Index)) {
    if (lit->LHS == nullptr || lit->RHS == nullptr) {
      skip("range with absent endpoint");
      return nullptr;
    }
    lir::Node* lo = expr(lit->LHS);
    if (lo == nullptr) return nullptr;
    // An open end `s[a..]` reads `s.len` over the very subject node: the
    // length is taken from the subject already evaluated above, so the
    // subject runs once, and a fixed array (which has no `len` member)
    // gives its own length.
    auto* openEnd = ast::As<ast::FieldExpr>(lit->RHS);
    // The test compares node identity, not just the name: `s[a..t.len]` with another subject is
    // lowered like any other end expression.
    bool subjectLen = openEnd != nullptr && openEnd->Subject == ix->Subject && openEnd->Name == "len";
    lir::Node* hi = subjectLen ? len() : expr(lit->RHS);
    if (hi == nullptr) return nullptr;
    Index loType = nodeType(lit->LHS);
    Index hiType = subjectLen ? i32 : nodeType(lit->RHS);
    start = indexSlot(lo, loType != 0 ? loType : lo->Type(), src, "slice start out of bounds", out);
    end = indexSlot(hi, hiType != 0 ? hiType : hi->Type(), src, "slice end past end", out);
    alwaysInclusive = lit->Inclusive;
  } else {
    lir::Node* rv = expr(ix->Index);
    if (rv == nullptr) return nullptr;
    auto [let, rg] = temp(rv, nodeType(ix->Index));
    out.push_back(let);
    auto field = [this, rg, src](Index ty, int64_t pos) -> lir::Node* {
      auto* f = make<lir::FieldGet>(ty, src);
      f->Subject = rg();
      f->Field = pos;
      return f;
    };
    // The fields of a range value are i32 already, so indexSlot adds no range check; it copies
    // them into slots that the wraps below can change.
    start = indexSlot(field(i32, 0), i32, src, kIndexOutOfBounds, out);
    end = indexSlot(field(i32, 1), i32, src, kIndexOutOfBounds, out);
    Index boolType = prim(PrimKind::Bool);
    // For a range value, inclusiveness is known only at run time and is read from the third field;
    // for a literal it is settled by alwaysInclusive while lowering.
    inclusive = [field, boolType]() { return field(boolType, 2); };
  }
  auto get = [this, i32, src](SlotID slot) { return getSlot(*this, slot, i32, src); };
  auto zero = [this, i32, src]() { return typedConst(*this, i32, 0, src); };
  // Adds the length once to a negative bound. With length 5, -1 becomes 4, while -7 becomes -2 and
  // stays negative for the tests below to reject.
  auto wrap = [&](SlotID slot) {
    out.push_back(ifThen(*this, compare(*this, lir::OpKind::Lt, get(slot), zero(), src),
                         setSlot(*this, slot, binOp(*this, lir::OpKind::Add, i32, len(), get(slot), src), src), src));
  };
  // The end is wrapped before the inclusive step. For `s[0...-1]` with length 5 it goes from -1 to
  // 4 and then to 5, giving all five elements; stepping first would make it 0 and the slice empty.
  wrap(end);
  if (alwaysInclusive || inclusive) {
    // An end still negative after the wrap lies before every start; moving
    // it would turn -1 into an empty slice at 0 instead of a panic.
    lir::Node* step = ifThen(*this, compare(*this, lir::OpKind::Ge, get(end), zero(), src),
                             setSlot(*this, end,
                                     binOp(*this, lir::OpKind::Add, i32, get(end), typedConst(*this, i32, 1, src), src),
                                     src),
                             src);
    out.push_back(inclusive ? ifThen(*this, inclusive(), step, src) : step);
  }
  wrap(start);
  // Together the three tests establish 0 <= start <= end <= length, so a start past the length
  // needs no test of its own. Start and end may both equal the length, which gives an empty slice.
  out.push_back(panicIf(compare(*this, lir::OpKind::Lt, get(start), zero(), src), src, "slice start out of bounds"));
  out.push_back(panicIf(compare(*this, lir::OpKind::Lt, get(end), get(start), src), src, "slice end below start"));
  out.push_back(panicIf(compare(*this, lir::OpKind::Gt, get(end), len(), src), src, "slice end past end"));
  auto* ptr = make<lir::PtrAdd>(cptr, src);
  ptr->Ptr = base();
  ptr->Delta = get(start);
  ptr->Elem = elem;
  auto* made = make<lir::MakeStruct>(r, src);
  // The fields are the address of the first element and the count, in array-pointer order. Start 1
  // and end 4 give a count of 3, and the tests above keep it from being negative.
  made->Fields = {ptr, binOp(*this, lir::OpKind::Sub, i32, get(end), get(start), src)};
  out.push_back(made);
  return block(r, ix, 0, std::move(out));
}

// ---- Assignments ----

Lowered Producer::fieldAssign(ast::FieldExpr* fe, ast::AssignStmt* s) {
  // The field is resolved before anything is lowered, because its type is what the right-hand side
  // is lowered against and its position is what the FieldSet stores.
  Index t = nodeType(fe->Subject);
  if (t == 0) {
    skip("field assign with untyped subject");
    return Lowered::Fail();
  }
  auto member = fieldIndex(t, fe->Name);
  if (!member) {
    skip("field assign without resolved field");
    return Lowered::Fail();
  }
  lir::Node* subject = expr(fe->Subject);
  if (subject == nullptr) return Lowered::Fail();
  lir::Node* v = flowExpr(s->RHS, member->type);
  if (v == nullptr) {
    skip("assignment with unhandled value");
    return Lowered::Fail();
  }
  auto* set = make<lir::FieldSet>(unit_, s);
  set->Subject = subject;
  set->Field = member->pos;
  set->Value = v;
  return Lowered::Of(set);
}

// The pointer is lowered before the value, and its pointee type serves as the target type of the
// right-hand side.
Lowered Producer::derefAssign(ast::UnaryExpr* u, ast::AssignStmt* s) {
  lir::Node* ptr = expr(u->Operand);
  if (ptr == nullptr) return Lowered::Fail();
  Index pointee = pointeeOf(u->Operand);
  if (pointee == 0) {
    skip("deref assign through non-pointer");
    return Lowered::Fail();
  }
  lir::Node* v = flowExpr(s->RHS, pointee);
  if (v == nullptr) {
    skip("assignment with unhandled value");
    return Lowered::Fail();
  }
  auto* store = make<lir::Store>(unit_, s);
  store->Ptr = ptr;
  store->Value = v;
  return Lowered::Of(store);
}

// Array pointers go to arrayPointerWrite, where the checks are statements ahead of the store. For
// a fixed array they sit inside the address expression that the store uses as its pointer.
Lowered Producer::indexAssign(ast::IndexExpr* ix, ast::AssignStmt* s) {
  if (const auto* ap = arrayPointerOf(ix->Subject)) return arrayPointerWrite(ix, s, ap->Elem);
  Index elem = rawElemType(ix);
  if (elem == 0) {
    skip("index assign to non-indexable subject");
    return Lowered::Fail();
  }
  lir::Node* addr = elemAddr(ix, ctx_.Pool.Intern(intern::PointerType{elem, false}));
  if (addr == nullptr) return Lowered::Fail();
  lir::Node* v = flowExpr(s->RHS, elem);
  if (v == nullptr) {
    skip("assignment with unhandled value");
    return Lowered::Fail();
  }
  auto* store = make<lir::Store>(unit_, s);
  store->Ptr = addr;
  store->Value = v;
  return Lowered::Of(store);
}

}  // namespace ryn::transform::lower
