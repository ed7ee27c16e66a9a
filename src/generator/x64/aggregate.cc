// Values at rest (loads, stores and copies), unions, addresses, pointers,
// arrays, structs, fields and variants.
#include "generator/x64/walker.h"

namespace ryn::generator::x64 {

// Hides the two forms a place can have, an offset in the frame or a base register with a
// displacement, so the byte-wise helpers below need not tell them apart.
void Walker::loadM(GPReg dst, Mem m, uint8_t width, bool sign) {
  if (m.Frame) {
    load(dst, m.Off, width, sign);
  } else {
    loadBase(dst, m.Base, m.Disp, width, sign);
  }
}

void Walker::storeM(Mem m, GPReg src, uint8_t width) {
  if (m.Frame) {
    store(m.Off, src, width);
  } else {
    storeBase(m.Base, m.Disp, src, width);
  }
}

// Loads n bytes, 1 to 8, zero-extended and without touching memory beyond them. Odd sizes take two
// overlapping loads: for n = 3, bytes 1 and 2 go to RCX, bytes 0 and 1 to dst, and RCX shifted
// left by 8 is or-ed in; the shared byte 1 is equal in both. RCX is scratch, so neither dst nor
// the base may be RCX.
void Walker::loadBytes(GPReg dst, Mem m, int32_t n) {
  if (n == 1 || n == 2 || n == 4 || n == 8) {
    loadM(dst, m, static_cast<uint8_t>(n), false);
    return;
  }
  int32_t w = n < 4 ? 2 : 4;
  // The tail comes first because dst may be the base register, which the next load overwrites.
  loadM(RCX, m.plus(n - w), static_cast<uint8_t>(w), false);
  loadM(dst, m, static_cast<uint8_t>(w), false);
  binImm(lir::OpKind::Shl, RCX, 8 * (n - w));
  bin(lir::OpKind::Or, dst, RCX);
}

void Walker::storeBytes(Mem m, GPReg src, int32_t n) {
  if (n == 1 || n == 2 || n == 4 || n == 8) {
    storeM(m, src, static_cast<uint8_t>(n));
    return;
  }
  // Works on a copy, so src keeps its value while the stored parts are shifted out. The base of m
  // must not be RCX.
  mov(RCX, src);
  int32_t k = 0;
  // Stores the low bytes first and shifts them away: for n = 7, four bytes at 0, two at 4 and one
  // at 6. The shift after the last part is left out.
  for (int32_t w : {4, 2, 1}) {
    if (k + w > n) continue;
    storeM(m.plus(k), RCX, static_cast<uint8_t>(w));
    k += w;
    if (k < n) binImm(lir::OpKind::Shr, RCX, 8 * w);
  }
}

// Brings a value from memory into the form its class travels in: a scalar in RAX, a pair in RAX
// and RDX, a memory value as its address in RAX. The last form copies nothing, so the result
// refers to the original bytes until somebody stores it.
support::Result<Val> Walker::loadMem(Mem m, Index t) {
  auto v = travel(t);
  if (!v) return v;
  switch (*v) {
    case Val::None: break;
    case Val::Scalar:
      if (auto a = ScalarMemAccess(&pool_, t)) {
        loadM(RAX, m, a->Width, a->Signed);
      } else {
        loadBytes(RAX, m, std::min<int32_t>(bytes(t), 8));
      }
      break;
    case Val::Pair:
      // RDX first: the base may be RAX.
      loadBytes(RDX, m.plus(8), std::clamp<int32_t>(bytes(t) - 8, 1, 8));
      // The first eightbyte of a pair is full. The second may not be: a 12-byte value has 4 bytes
      // there, which is why that load is sized by the remainder.
      loadM(RAX, m, 8, false);
      break;
    case Val::Memory:
      if (m.Frame) {
        leaFrame(RAX, m.Off);
      } else if (m.Disp != 0) {
        emit({.Kind = K::Lea, .DstReg = RAX, .SrcReg = m.Base, .Width = 8, .Disp = m.Disp});
      } else {
        mov(RAX, m.Base);
      }
      break;
  }
  return v;
}

// The counterpart of loadMem: takes the value from RAX, or RAX and RDX, and for a memory value
// copies from the address in RAX. RCX is scratch on most paths, and the large copy also uses RSI
// and RDI.
support::Error Walker::storeMem(Mem m, Index t, Val v) {
  switch (v) {
    case Val::None: break;
    case Val::Scalar:
      if (auto a = ScalarMemAccess(&pool_, t)) {
        storeM(m, RAX, a->Width);
      } else {
        storeBytes(m, RAX, std::min<int32_t>(bytes(t), 8));
      }
      break;
    case Val::Pair:
      storeM(m, RAX, 8);
      storeBytes(m.plus(8), RDX, std::clamp<int32_t>(bytes(t) - 8, 1, 8));
      break;
    case Val::Memory: {
      int32_t n = bytes(t);
      if (n > kUnrolledCopy) {
        // RDI is set before RSI, while the base of m and the source address in RAX are both still
        // intact.
        if (m.Frame) {
          leaFrame(RDI, m.Off);
        } else {
          addressOf(RDI, m.Base, m.Disp);
        }
        mov(RSI, RAX);
        bulkCopy(n);
        break;
      }
      int32_t k = 0;
      // Takes the widest step as often as it fits, then the narrower ones: 23 bytes are copied as
      // 8, 8, 4, 2 and 1.
      for (int32_t w : {8, 4, 2, 1}) {
        for (; k + w <= n; k += w) {
          loadBase(RCX, RAX, k, static_cast<uint8_t>(w), false);
          storeM(m.plus(k), RCX, static_cast<uint8_t>(w));
        }
      }
      break;
    }
  }
  return {};
}

// Moves a result from the generated form, parts 0 and 1 in RAX and RDX, to the registers
// PlanCMarshal names. A result behind the hidden pointer has the single piece sret, which neither
// loop touches.
support::Error Walker::placeCResult(Index t) {
  auto planned = PlanCMarshal(pool_, {}, t);
  if (!planned) return fail("C-callable function: " + planned.error().Message());
  const std::vector<ArgPiece>& pieces = planned->Result;
  // The vector parts leave first, because the second loop may overwrite RAX. For double then
  // int64, RAX goes to xmm0 before RDX is moved into RAX.
  for (const ArgPiece& p : pieces) {
    if (!p.Reg.starts_with("xmm")) continue;
    emit({.Kind = K::XmmFromGP, .DstReg = static_cast<GPReg>(p.XmmIndex()), .SrcReg = p.Part == 0 ? RAX : RDX});
  }
  for (const ArgPiece& p : pieces) {
    if (p.Reg == "rax" && p.Part == 1) mov(RAX, RDX);
    if (p.Reg == "rdx" && p.Part == 0) return fail("C result with its integer eightbytes swapped");
  }
  return {};
}

void Walker::addressOf(GPReg dst, GPReg base, int32_t disp) {
  if (disp != 0) {
    emit({.Kind = K::Lea, .DstReg = dst, .SrcReg = base, .Width = 8, .Disp = disp});
  } else if (dst != base) {
    mov(dst, base);
  }
}

// Copies n bytes from RSI to RDI. The string instruction advances both registers past the whole
// eightbytes, so the tail is addressed from 0 again: 29 bytes are 3 eightbytes, then 4 bytes at 0
// and 1 at 4. Changes RCX, RSI and RDI; boxValue relies on RDX being kept.
void Walker::bulkCopy(int64_t n) {
  movImm(RCX, n / 8);
  op(K::RepMovsq);
  int32_t k = 0;
  for (int32_t w : {4, 2, 1}) {
    for (; k + w <= n % 8; k += w) {
      loadBase(RCX, RSI, k, static_cast<uint8_t>(w), false);
      storeBase(RDI, k, RCX, static_cast<uint8_t>(w));
    }
  }
}

// Copies the bytes from the offset from up to n, at equal offsets on both sides. Neither register
// may be RCX, and dst may not be RSI, which the large path fills before it reads dst.
void Walker::copyBlock(GPReg dst, GPReg src, int32_t n, int32_t from) {
  if (n - from > kUnrolledCopy) {
    addressOf(RSI, src, from);
    addressOf(RDI, dst, from);
    bulkCopy(n - from);
    return;
  }
  int32_t k = from;
  for (int32_t w : {8, 4, 2, 1}) {
    for (; k + w <= n; k += w) {
      loadBase(RCX, src, k, static_cast<uint8_t>(w), false);
      storeBase(dst, k, RCX, static_cast<uint8_t>(w));
    }
  }
}

// Gives null for type 0, for other kinds and for a singleton union, which has no tag; a non-null
// result promises the layout of a 4-byte tag with the payload at byte 4.
const intern::UnionType* Walker::taggedUnion(Index t) const {
  auto* u = t == 0 ? nullptr : pool_.GetIf<intern::UnionType>(t);
  if (u == nullptr || intern::SingletonUnion(pool_, *u)) return nullptr;
  return u;
}

// Returns the frame offset of a cleared block of at least 16 bytes. Offsets count downwards, so
// byte k of the block is at off - k. RAX is overwritten, and RDI and RCX too for large blocks, so
// a caller holding a value in them must save it first.
int32_t Walker::zeroedTemp(Index t) {
  int32_t n = Round(std::max<int32_t>(16, bytes(t)), 8);
  int32_t off = temp(n);
  movImm(RAX, 0);
  if (n > 64) {
    // A large block is cleared by the string instruction.
    leaFrame(RDI, off);
    movImm(RCX, n / 8);
    op(K::RepStosq);
    return off;
  }
  // RAX holds zero here; a 24-byte block is cleared at off, off - 8 and off - 16.
  for (int32_t k = 0; k < n; k += 8) store(off - k, RAX, 8);
  return off;
}

// Builds a tagged union in a cleared temporary, either from one member's value or from another
// tagged union. The tag is the member's index in the target's member list, so two unions may
// number the same type differently.
support::Result<Val> Walker::unionWrap(const lir::UnionWrap& w) {
  Index t = w.Type();
  auto* u = taggedUnion(t);
  if (u == nullptr) return fail("UnionWrap into a union without a tag");
  std::span<const Index> members = pool_.SeqGet(u->Members);
  if (auto* from = pool_.GetIf<intern::UnionType>(w.MemberType)) {
    // Widening: the payload is kept and the tag renumbered.
    if (intern::SingletonUnion(pool_, *from)) return fail("union widening from a union without a tag");
    std::span<const Index> sources = pool_.SeqGet(from->Members);
    auto src = spill(w.Member);
    if (!src) return src.error();
    int32_t dst = zeroedTemp(t);
    int32_t n = bytes(w.MemberType);
    leaFrame(RAX, *src);
    leaFrame(RDX, dst);
    // Starts at 4 to skip the old tag. The source fits in the target, since each of its members
    // must also be a member there.
    copyBlock(RDX, RAX, n, 4);
    load(RAX, *src, 4, false);
    mov(RCX, RAX);
    // Compares against the old tag in RAX and writes the new one to RCX. Were one register used
    // for both, a later comparison could match a tag already renumbered: members A, B going to B,
    // A need 0 to become 1 and 1 to become 0, each once. Indices that do not change emit nothing.
    for (size_t i = 0; i < sources.size(); i++) {
      auto it = std::find(members.begin(), members.end(), sources[i]);
      if (it == members.end()) return fail("union widening to a union without " + intern::Format(pool_, sources[i]));
      int64_t to = it - members.begin();
      if (to == static_cast<int64_t>(i)) continue;
      int64_t next = newLabel();
      cmpImm(RAX, static_cast<int64_t>(i), 4);
      jcc(CCNotEqual, next);
      movImm(RCX, to);
      label(next);
    }
    store(dst, RCX, 4);
    return loadAt(dst, t);
  }
  auto it = std::find(members.begin(), members.end(), w.MemberType);
  if (it == members.end()) return fail("UnionWrap of a type that is not a member");
  auto v = expr(w.Member);
  if (!v) return v;
  // The member's value waits while the temporary is zeroed.
  int32_t hold = 0;
  if (*v != Val::None) {
    hold = temp(16);
    // Both registers are saved whatever the class; for a memory value RAX is its address, which
    // the storing below needs again.
    store(hold, RAX, 8);
    store(hold - 8, RDX, 8);
  }
  int32_t off = zeroedTemp(t);
  if (*v != Val::None) {
    load(RAX, hold, 8, false);
    load(RDX, hold - 8, 8, false);
    if (auto err = storeAt(off - 4, w.MemberType, *v)) return err;
  }
  // The tag is written last because storing the payload needs RAX.
  movImm(RAX, it - members.begin());
  store(off, RAX, 4);
  return loadAt(off, t);
}

// The subject is put in the frame first, so the tag can be read from a known place whether the
// union came in registers or as an address.
support::Result<Val> Walker::unionTag(const lir::UnionTag& n) {
  if (taggedUnion(n.Subject->Type()) == nullptr) return fail("UnionTag of a union without a tag");
  auto off = spill(n.Subject);
  if (!off) return off.error();
  load(RAX, *off, 4, false);
  return Val::Scalar;
}

support::Result<Val> Walker::unionPayload(const lir::UnionPayload& n) {
  if (taggedUnion(n.Subject->Type()) == nullptr) return fail("UnionPayload of a union without a tag");
  auto off = spill(n.Subject);
  if (!off) return off.error();
  // The payload starts at byte 4, hence off - 4, and is read as the type of the node. No
  // comparison with the tag is emitted, so the surrounding code must have tested it.
  return loadAt(*off - 4, n.Type());
}

bool Walker::isPointer(Index t) const {
  return t != 0 && (pool_.GetIf<intern::PointerType>(t) != nullptr || pool_.GetIf<intern::CPointerType>(t) != nullptr);
}

// Gives 0 for a type that is not a pointer, which field uses to leave such a type as it is.
Index Walker::pointee(Index t) const {
  if (auto* p = pool_.GetIf<intern::PointerType>(t)) return p->Elem;
  if (auto* p = pool_.GetIf<intern::CPointerType>(t)) return p->Elem;
  return 0;
}

// Leaves the address of a place in RAX, going down through field reads and adding their offsets on
// the way back. A node that is no place is evaluated into a temporary and that address is given,
// so a write through it reaches the copy alone.
support::Error Walker::placeAddress(const lir::Node* place) {
  if (place == nullptr) return fail("AddrOf without a place");
  switch (place->Kind) {
    case lir::NodeKind::Get: {
      lir::SlotID s = place->As<lir::Get>()->Slot;
      if (s < 0 || static_cast<size_t>(s) >= homes_.size()) return fail("slot " + std::to_string(s) + " out of range");
      if (regOf(s) >= 0) return fail("the address of a slot in a register");
      // A non-zero address home holds a pointer to the value rather than the value, so it is
      // loaded instead of having its own address taken.
      if (int32_t at = addrHome(s); at != 0) {
        load(RAX, at, 8, false);
        return {};
      }
      leaFrame(RAX, homeOff(s));
      return {};
    }
    case lir::NodeKind::FieldGet: {
      auto* g = place->As<lir::FieldGet>();
      Index st = g->Subject->Type();
      // A pointer subject already evaluates to the address of the struct; anything else needs the
      // address of its own place.
      if (isPointer(st)) {
        auto v = expr(g->Subject);
        if (!v) return v.error();
        st = pointee(st);
      } else if (auto err = placeAddress(g->Subject)) {
        return err;
      }
      lp64::FieldSlot f = field(st, g->Field);
      if (!f.Found) return fail("FieldGet of something that is not a struct");
      if (f.Offset != 0) binImm(lir::OpKind::Add, RAX, f.Offset);
      return {};
    }
    case lir::NodeKind::Load: return pointerInto(place->As<lir::Load>()->Ptr);
    case lir::NodeKind::GlobalGet:
      leaSym(RAX, place->As<lir::GlobalGet>()->Name);
      return {};
    case lir::NodeKind::Block: {
      // An element's bounds checks, then the element's place: a store
      // goes where the element lies, not into a copy of it.
      auto* b = place->As<lir::Block>();
      if (b->Stmts.empty() || b->Stmts.back() == earlyIf_) break;
      // The block's label must be known while its statements are emitted, as a branch inside may
      // leave through it. It is forgotten afterwards, and the end label is placed only if
      // something branched to it.
      int64_t end = newLabel();
      labels_[b->Label] = end;
      for (size_t i = 0; i + 1 < b->Stmts.size(); i++) {
        if (b->Stmts[i] == earlyIf_) continue;
        if (auto err = stmt(b->Stmts[i])) return err;
      }
      if (auto err = placeAddress(b->Stmts.back())) return err;
      labels_.erase(b->Label);
      if (branched_.contains(end)) label(end);
      return {};
    }
    default: break;
  }
  auto off = spill(place);
  if (!off) return off.error();
  leaFrame(RAX, *off);
  return {};
}

// The pointer is evaluated before the value and waits in the frame, because evaluating the value
// may use any register. It returns in R10, as RAX and RDX then hold the value.
support::Error Walker::storeThrough(const lir::Store& st) {
  if (auto err = pointerInto(st.Ptr)) return err;
  int32_t ptr = spillTemp();
  store(ptr, RAX, 8);
  Index t = st.Value->Type();
  // The pointed-to type, when known, decides the width and form of the store instead of the
  // value's own type.
  if (isPointer(st.Ptr->Type()) && pointee(st.Ptr->Type()) != 0) t = pointee(st.Ptr->Type());
  auto v = expr(st.Value);
  if (!v) return v.error();
  load(R10, ptr, 8, false);
  return storeVia(R10, 0, t, *v);
}

// An array expression stands for the address of its first element, so its place is taken and not
// its value. Other expressions must evaluate to a pointer in RAX.
support::Error Walker::pointerInto(const lir::Node* ptr) {
  if (ptr != nullptr && ptr->Type() != 0 && pool_.GetIf<intern::ArrayType>(ptr->Type()) != nullptr) {
    return placeAddress(ptr);
  }
  auto v = expr(ptr);
  return v ? Error() : v.error();
}

support::Result<Val> Walker::ptrAdd(const lir::PtrAdd& n) {
  if (auto err = pointerInto(n.Ptr)) return err;
  uint32_t stride = lp64::ElemStride(pool_, n.Elem);
  // A constant or slot index and a stride an address can scale by: one
  // lea, and the pointer need not wait in a temporary.
  if (options_.Lean && (stride == 1 || stride == 2 || stride == 4 || stride == 8) && simpleInto(RCX, n.Delta)) {
    emit({.Kind = K::Lea, .DstReg = RAX, .SrcReg = RAX, .IndexReg = RCX, .Scale = static_cast<uint8_t>(stride)});
    return Val::Scalar;
  }
  int32_t ptr = spillTemp();
  store(ptr, RAX, 8);
  auto d = expr(n.Delta);
  if (!d) return d;
  // Other strides are multiplied out: index 3 with stride 24 adds 72 to the saved pointer.
  if (stride != 1) {
    movImm(RCX, stride);
    bin(lir::OpKind::Mul, RAX, RCX);
  }
  load(RCX, ptr, 8, false);
  bin(lir::OpKind::Add, RAX, RCX);
  return Val::Scalar;
}

support::Result<Val> Walker::makeArray(const lir::MakeArray& m) {
  Index t = m.Type();
  auto* a = pool_.GetIf<intern::ArrayType>(t);
  if (a == nullptr) return fail("MakeArray of something that is not an array");
  uint32_t stride = lp64::ElemStride(pool_, a->Elem);
  // Clearing comes before the elements are evaluated, so no value in a register is lost, and bytes
  // that no element covers stay zero.
  int32_t off = zeroedTemp(t);
  for (size_t i = 0; i < m.Elems.size(); i++) {
    auto v = expr(m.Elems[i]);
    if (!v) return v;
    if (auto err = storeAt(off - static_cast<int32_t>(i * stride), a->Elem, *v)) return err;
  }
  return loadAt(off, t);
}

// Brings the result of a call into the generated form, with part 0 in RAX and part 1 in RDX. When
// the pieces already lie so, nothing is moved.
support::Error Walker::gatherResult(const std::vector<ArgPiece>& pieces, Index t, Val v, bool c) {
  bool plain = true;
  for (size_t k = 0; k < pieces.size(); k++) {
    if (pieces[k].Reg != (k == 0 ? "rax" : "rdx")) plain = false;
  }
  if (!plain) {
    if (pieces.size() == 1) {
      if (pieces[0].Reg.starts_with("xmm")) emit({.Kind = K::GPFromXmm, .DstReg = RAX, .SrcReg = 0});
    } else {
      // Two pieces go through memory, each stored at its part number, so that no move destroys the
      // other. For double then int64, part 0 is in xmm0 and part 1 in rax; both are saved before
      // RAX is reloaded.
      int32_t buf = temp(16);
      for (const ArgPiece& p : pieces) {
        int32_t off = buf - static_cast<int32_t>(8 * p.Part);
        if (p.Reg.starts_with("xmm")) {
          emit({.Kind = K::GPFromXmm, .DstReg = RCX, .SrcReg = static_cast<GPReg>(p.XmmIndex())});
          store(off, RCX, 8);
        } else {
          store(off, static_cast<GPReg>(gpRegByName(p.Reg)), 8);
        }
      }
      load(RAX, buf, 8, false);
      load(RDX, buf - 8, 8, false);
    }
  }
  // A C function may leave anything in the bits above a narrow integer result, while generated
  // code goes on to use the whole register.
  if (c && v == Val::Scalar && !isFloat(t)) narrow(t);
  return {};
}

// For a slot read the declared type of the slot decides, not the type on the node. A constant
// counts when it is an integer, bool or enum; a constant of pointer type does not.
bool Walker::isScalarArg(const lir::Node* a) const {
  Index t = a->Type();
  if (a->Kind == lir::NodeKind::Const) return isScalarInt(t) || isBoolOrEnum(t);
  if (a->Kind == lir::NodeKind::Get) {
    auto s = a->As<lir::Get>()->Slot;
    if (s < 0 || static_cast<size_t>(s) >= fn_.Slots.size()) return false;
    t = fn_.Slots[static_cast<size_t>(s)].Type;
  }
  return isScalarInt(t) || isBoolOrEnum(t) || isPointer(t);
}

// Evaluates a node into a fresh temporary and returns its frame offset. The temporary has at least
// 16 bytes, so storing a full word for a narrow scalar stays inside it.
support::Result<int32_t> Walker::spill(const lir::Node* node) {
  auto v = expr(node);
  if (!v) return v.error();
  Index t = node->Type();
  int32_t n = hasValue(t) ? bytes(t) : 8;
  int32_t off = temp(std::max(n, 16));
  // A scalar is stored as the whole word the convention left in RAX.
  if (*v == Val::Scalar) {
    store(off, RAX, 8);
  } else if (auto err = storeAt(off, t, *v)) {
    return err;
  }
  return off;
}

// Offset of one payload element from the start of the enum. The first element lies right after the
// 4-byte tag without alignment, later ones are aligned: int8 then int64 lie at 4 and 8, since 5
// rounds up to 8. makeVariant walks the payload by the same steps and the two must stay in
// agreement.
uint32_t Walker::payloadOffset(const intern::EnumType& e, size_t tag, size_t index) const {
  uint32_t at = 4;
  const std::vector<Index>& payload = e.Variants[tag].Payload;
  for (size_t k = 0; k <= index && k < payload.size(); k++) {
    uint32_t a = lp64::AlignOf(pool_, payload[k]);
    if (k > 0 && a > 1) at = (at + a - 1) / a * a;
    if (k == index) break;
    at += lp64::FieldByteSize(pool_, payload[k]);
  }
  return at;
}

support::Result<Val> Walker::variantTag(const lir::VariantTag& n) {
  auto* e = pool_.GetIf<intern::EnumType>(n.Subject->Type());
  if (e == nullptr) return fail("VariantTag of something that is not an enum");
  // An enum without payloads is its tag, so the value itself is the answer.
  if (!intern::EnumHasPayload(*e)) return expr(n.Subject);
  auto off = spill(n.Subject);
  if (!off) return off.error();
  load(RAX, *off, 4, false);
  return Val::Scalar;
}

support::Result<Val> Walker::variantPayload(const lir::VariantPayload& n) {
  auto* e = pool_.GetIf<intern::EnumType>(n.Subject->Type());
  // TagIdx and Index are checked here against the type, while the generated code reads the payload
  // without testing the tag.
  if (e == nullptr || n.TagIdx < 0 || static_cast<size_t>(n.TagIdx) >= e->Variants.size() ||
      n.Index < 0 || static_cast<size_t>(n.Index) >= e->Variants[static_cast<size_t>(n.TagIdx)].Payload.size()) {
    return fail("VariantPayload of something that is not an enum with that payload");
  }
  Index p = e->Variants[static_cast<size_t>(n.TagIdx)].Payload[static_cast<size_t>(n.Index)];
  auto off = spill(n.Subject);
  if (!off) return off.error();
  uint32_t at = payloadOffset(*e, static_cast<size_t>(n.TagIdx), static_cast<size_t>(n.Index));
  return loadAt(*off - static_cast<int32_t>(at), p);
}

// Finds a field by position, looking through one pointer first. An empty slot with Found unset
// answers an index out of range or a type without fields, and callers must test for it.
lp64::FieldSlot Walker::field(Index t, int64_t index) const {
  if (Index e = pointee(t); e != 0) t = e;
  if (t == 0 || index < 0) return {};
  size_t i = static_cast<size_t>(index);
  if (auto* st = pool_.GetIf<intern::StructType>(t)) {
    if (i >= st->Fields.size()) return {};
    return lp64::StructFieldOffset(pool_, *st, st->Fields[i].Name);
  }
  if (auto* tu = pool_.GetIf<intern::TupleType>(t)) {
    std::span<const Index> elems = pool_.SeqGet(tu->Elems);
    if (i >= elems.size()) return {};
    return {lp64::TupleElemOffset(pool_, *tu, i), elems[i], true};
  }
  if (auto* cu = pool_.GetIf<intern::CUnionType>(t)) {
    if (i >= cu->Fields.size()) return {};
    return {0, cu->Fields[i].Type, true};
  }
  if ((pool_.GetIf<intern::ArrayPointerType>(t) != nullptr || pool_.GetIf<intern::InterfaceType>(t) != nullptr) && i < 2) {
    // Slices and interfaces are two machine words at 0 and 8. Type 0 marks such a word, and
    // callers move it as 8 raw bytes.
    return {static_cast<uint32_t>(8 * i), 0, true};
  }
  return {};
}

// Tells whether the fields alone write each byte of the temporary, so clearing it can be left out.
// Two int64 cover 16 of 16; int32 and int64 cover 12 of 16 and leave padding; a single int64
// covers 8 of the 16-byte minimum.
bool Walker::literalFillsTemp(const lir::MakeStruct& m, Index t) {
  auto* st = pool_.GetIf<intern::StructType>(t);
  if (st == nullptr || m.Fields.size() != st->Fields.size()) return false;
  int64_t covered = 0;
  for (size_t i = 0; i < m.Fields.size(); i++) {
    lp64::FieldSlot f = field(t, static_cast<int64_t>(i));
    if (!f.Found || f.Type == 0 || isPointer(f.Type)) return false;
    auto w = ScalarWidth(&pool_, f.Type);
    if (!w || *w == 0 || *w != size(f.Type)) return false;
    covered += *w;
  }
  return covered == Round(std::max<int32_t>(16, bytes(t)), 8);
}

// Building straight into the caller's place is limited to literals that fill it, since
// makeStructVia clears nothing and padding would keep its old bytes.
bool Walker::buildsInResult(const lir::MakeStruct& m) {
  return options_.Lean && sretOff_ != 0 && deferCap_ == 0 && !options_.CConvention &&
         m.Type() == fn_.Result && literalFillsTemp(m, m.Type());
}

// Writes the fields directly to the address saved at via. That place may also be a parameter being
// read, so a field must not be written while another still has to read those bytes. R10 caches the
// destination and R11 a parameter's address; held and inR11 record whether each is still valid.
support::Error Walker::makeStructVia(const lir::MakeStruct& m, int32_t via) {
  Index t = m.Type();
  size_t n = m.Fields.size();
  std::vector<lp64::FieldSlot> slots(n);
  for (size_t i = 0; i < n; i++) {
    slots[i] = field(t, static_cast<int64_t>(i));
    if (!slots[i].Found || slots[i].Type == 0) return fail("MakeStruct of " + intern::Format(pool_, t));
  }
  // Fields are reordered only if all of them pass PureScalar; otherwise they are computed in the
  // written order.
  bool pure = true;
  for (const lir::Node* f : m.Fields) pure = pure && PureScalar(pool_, f);
  // reads[i]: the byte ranges of the result's place that field i may
  // read, when the place may be a parameter's.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> reads(n);
  if (pure) {
    for (size_t i = 0; i < n; i++) sharedReads(m.Fields[i], reads[i]);
  }
  std::vector<bool> done(n, false);
  std::vector<std::pair<size_t, int32_t>> waiting;  // (field, RSI / RDI, or a temporary's offset)
  bool held = heldSret_ && via == sretOff_;
  lir::SlotID inR11 = held ? heldParam_ : -1;  // the parameter whose address R11 holds
  for (size_t step = 0; step < n; step++) {
    // The first field whose bytes no field still to compute reads.
    size_t i = n;
    bool blocked = false;
    if (pure) {
      for (size_t c = 0; c < n && i == n; c++) {
        if (done[c]) continue;
        int64_t lo = slots[c].Offset, hi = lo + bytes(slots[c].Type);
        bool read = false;
        for (size_t o = 0; o < n && !read; o++) {
          if (o == c || done[o]) continue;
          for (auto [rlo, rhi] : reads[o]) read = read || (rlo < hi && lo < rhi);
        }
        if (!read) i = c;
      }
      // No field is free when the reads form a cycle. For a result built as p.b, p.a in place of
      // p, each field overwrites what the other reads: field 0 is computed and put aside in RSI,
      // field 1 is then free and stored, and field 0 is written at the end.
      if (i == n) {
        for (i = 0; done[i]; i++) {
        }
        blocked = true;
      }
    } else {
      i = step;
    }
    done[i] = true;
    const lp64::FieldSlot& f = slots[i];
    // A pure scalar uses no register but RAX, RCX and RDX.
    bool simple = pure || leavesR10(m.Fields[i]);
    Val got = Val::None;
    // Evaluating anything that is not simple may overwrite R10 and R11, so both caches are dropped
    // and reloaded when next needed.
    held = held && simple;
    if (!simple) inR11 = -1;
    if (auto read = paramFieldRead(m.Fields[i])) {
      // A field of a parameter read in the caller's copy: its address
      // stays in R11 for the next such read.
      if (inR11 != read->first) load(R11, addrHome(read->first), 8, false);
      inR11 = read->first;
      auto v = loadVia(R11, read->second, m.Fields[i]->Type());
      if (!v) return v.error();
      got = *v;
    } else {
      // Inside a pure scalar, the field reads of one such parameter go
      // through R11 too.
      lir::SlotID p = pure ? firstParamRead(m.Fields[i]) : -1;
      if (p >= 0 && inR11 != p) load(R11, addrHome(p), 8, false);
      if (p >= 0) inR11 = p;
      // Lets fieldGet use R11 for this parameter during the one evaluation. It is reset at once,
      // because R11 may hold something else later.
      r11Param_ = p;
      auto v = expr(m.Fields[i]);
      r11Param_ = -1;
      if (!v) return v.error();
      got = *v;
    }
    if (blocked) {
      if (waiting.size() < 2) {
        GPReg r = waiting.empty() ? RSI : RDI;
        mov(r, RAX);
        waiting.emplace_back(i, r);
      } else {
        int32_t off = temp(8);
        store(off, RAX, 8);
        // Registers are stored as their number and temporaries as the negated offset, so the sign
        // tells them apart below. RSI and RDI survive the remaining fields, which are all pure
        // scalars whenever something is blocked.
        waiting.emplace_back(i, -off);
      }
      continue;
    }
    if (!held) load(R10, via, 8, false);
    held = true;
    if (auto err = storeVia(R10, static_cast<int32_t>(f.Offset), f.Type, got)) return err;
  }
  // By now each field has been computed, so nothing reads the old bytes any more and the waiting
  // values can be written in any order.
  for (auto [i, where] : waiting) {
    if (!held) load(R10, via, 8, false);
    held = true;
    const lp64::FieldSlot& f = slots[i];
    auto a = ScalarMemAccess(&pool_, f.Type);
    if (!a) return fail("MakeStruct of " + intern::Format(pool_, t));
    if (where < 0) {
      load(RAX, -where, 8, false);
      storeBase(R10, static_cast<int32_t>(f.Offset), RAX, a->Width);
    } else {
      storeBase(R10, static_cast<int32_t>(f.Offset), static_cast<GPReg>(where), a->Width);
    }
  }
  return {};
}

// Searches depth first and gives the first parameter read by address, or -1. R11 has room for one
// address, so reads of other parameters in the expression take the usual path.
lir::SlotID Walker::firstParamRead(const lir::Node* n) const {
  if (auto read = paramFieldRead(n)) return read->first;
  lir::SlotID found = -1;
  lir::ForEachChild(const_cast<lir::Node*>(n), [&](lir::Node* c) {
    if (found < 0) found = firstParamRead(c);
  });
  return found;
}

// Collects the byte ranges a field expression reads from parameters of the result's own type that
// are held by address; those are the ones that may share the result's place. Nested reads add up,
// so offsets 8 and 4 with a 4-byte field give the range 12 to 16.
void Walker::sharedReads(const lir::Node* n, std::vector<std::pair<int64_t, int64_t>>& out) {
  if (n->Kind == lir::NodeKind::FieldGet) {
    int64_t off = 0;
    const lir::Node* s = n;
    while (auto* g = s->As<lir::FieldGet>()) {
      off += field(g->Subject->Type(), g->Field).Offset;
      s = g->Subject;
    }
    auto* get = s->As<lir::Get>();
    if (get != nullptr && addrHome(get->Slot) > 0 && fn_.Slots[static_cast<size_t>(get->Slot)].Type == fn_.Result) {
      // At least one byte is recorded, since an empty range would never overlap a field.
      out.emplace_back(off, off + std::max<int64_t>(1, bytes(n->Type())));
    }
    return;
  }
  lir::ForEachChild(const_cast<lir::Node*>(n), [&](lir::Node* c) { sharedReads(c, out); });
}

// Recognises a scalar read through nested fields, without a pointer in between, from a slot whose
// home holds an address, and returns the slot and the summed offset. With bound set, only a
// positive home is accepted. The limit on off keeps it well inside a 32-bit displacement.
std::optional<std::pair<lir::SlotID, int32_t>> Walker::paramFieldRead(const lir::Node* n, bool bound) const {
  if (n->Kind != lir::NodeKind::FieldGet || !ScalarMemAccess(&pool_, n->Type())) return std::nullopt;
  int64_t off = 0;
  while (auto* g = n->As<lir::FieldGet>()) {
    if (g->Subject == nullptr || isPointer(g->Subject->Type())) return std::nullopt;
    lp64::FieldSlot f = field(g->Subject->Type(), g->Field);
    if (!f.Found) return std::nullopt;
    off += f.Offset;
    n = g->Subject;
  }
  auto* get = n->As<lir::Get>();
  int32_t home = get != nullptr ? addrHome(get->Slot) : 0;
  if (get == nullptr || (bound ? home <= 0 : home == 0) || off > (1 << 20)) return std::nullopt;
  return std::pair{get->Slot, static_cast<int32_t>(off)};
}

// True for a constant, a slot, or fields of a slot with no pointer on the way, which can be loaded
// without R10; makeStructVia then keeps its cached address.
bool Walker::leavesR10(const lir::Node* n) const {
  if (n->Kind == lir::NodeKind::Const) return true;
  while (auto* g = n->As<lir::FieldGet>()) {
    if (g->Subject == nullptr || isPointer(g->Subject->Type())) return false;
    n = g->Subject;
  }
  return n->Kind == lir::NodeKind::Get;
}

// Builds the value in a temporary and loads it from there, so the fields may read whatever the
// result is later stored over. Slices and interfaces are built here too, as two raw words.
support::Result<Val> Walker::makeStruct(const lir::MakeStruct& m) {
  Index t = m.Type();
  // Lean selection leaves out the clearing that the fields overwrite.
  int32_t off = options_.Lean && literalFillsTemp(m, t) ? temp(Round(std::max<int32_t>(16, bytes(t)), 8))
                                                         : zeroedTemp(t);
  for (size_t i = 0; i < m.Fields.size(); i++) {
    lp64::FieldSlot f = field(t, static_cast<int64_t>(i));
    if (!f.Found || isPointer(t)) return fail("MakeStruct of " + intern::Format(pool_, t));
    Index ft = m.Fields[i]->Type();
    // Applies to the data word of an interface, field 0, when the value is not a pointer; a
    // pointer is stored as it is.
    bool box = i == 0 && pool_.GetIf<intern::InterfaceType>(t) != nullptr && hasValue(ft) && !isPointer(ft);
    auto v = expr(m.Fields[i]);
    if (!v) return v;
    if (box) {
      // An interface holds its data by address: a value is copied into
      // a heap box of its own.
      if (auto err = boxValue(ft, *v, m.Src())) return err;
      store(off, RAX, 8);
      continue;
    }
    if (f.Type == 0) {
      store(off - static_cast<int32_t>(f.Offset), RAX, 8);
    } else if (auto err = storeAt(off - static_cast<int32_t>(f.Offset), f.Type, *v)) {
      return err;
    }
  }
  return loadAt(off, t);
}

// Copies a value to the heap and leaves the box's address in RAX. The value, or its address if it
// is a memory value, waits in the frame because the allocator call overwrites the registers. A box
// has at least 8 bytes.
support::Error Walker::boxValue(Index t, Val v, lir::NodeID src) {
  int64_t n = std::max<int64_t>(8, size(t));
  bool inMemory = v == Val::Memory;
  int32_t hold = temp(inMemory ? 8 : static_cast<int32_t>(std::max<int64_t>(n, 16)));
  if (inMemory || v == Val::Scalar) {
    store(hold, RAX, 8);
  } else if (auto err = storeAt(hold, t, v)) {
    return err;
  }
  // A panic here is reported at the boxing site.
  std::optional<token::Span> site = recordedSite(src, true, false);
  if (site) emitFramePush(*site);
  if (panics()) {
    // The size is known during generation, so a value above the whole limit becomes a plain jump
    // to the panic and the rest is not emitted.
    if (n > static_cast<int64_t>(native::kBoxHeapLimit)) {
      jmp(coldRaise(native::kOutOfMemory, site.has_value()));
      if (options_.Sites != nullptr) openSite_ = 0;
      return {};
    }
    // Adds the rounded size to the running total and compares before writing it back, so a refused
    // box leaves the total unchanged. A 20-byte value counts as 24.
    leaSym(R11, kBoxHeapUsed);
    loadBase(R10, R11, 0, 8, false);
    movImm(RCX, Round64(n, 8));
    bin(lir::OpKind::Add, R10, RCX);
    movImm(RCX, static_cast<int64_t>(native::kBoxHeapLimit));
    emit({.Kind = K::Cmp, .DstReg = R10, .SrcReg = RCX, .Width = 8});
    jcc(CCAbove, coldRaise(native::kOutOfMemory, site.has_value()));
    storeBase(R11, 0, R10, 8);
  }
  movImm(RDI, n);
  // AL tells a variadic C function how many vector registers carry arguments, and here there are
  // none.
  movImm(RAX, 0);
  callSym(std::string(native::kBoxAllocator), true);
  if (panics()) {
    testRAX();
    jcc(CCEqual, coldRaise(native::kOutOfMemory, site.has_value()));
  }
  if (site) emitFramePop();  // keeps RAX
  if (inMemory) {
    load(RSI, hold, 8, false);
  } else {
    leaFrame(RSI, hold);
  }
  // RDX keeps the address of the box, because neither way of copying changes it while the large
  // one uses up RDI.
  mov(RDX, RAX);
  if (n <= kUnrolledCopy) {
    copyBlock(RDX, RSI, static_cast<int32_t>(n));
  } else {
    mov(RDI, RAX);
    bulkCopy(n);
  }
  mov(RAX, RDX);
  return {};
}

// Reads through R11 when makeStructVia has loaded this parameter's address there. Otherwise
// placeAddress computes the address of the field itself, offset included, so the load uses
// displacement 0.
support::Result<Val> Walker::fieldGet(const lir::FieldGet& g) {
  if (r11Param_ >= 0) {
    if (auto read = paramFieldRead(&g); read && read->first == r11Param_) return loadVia(R11, read->second, g.Type());
  }
  Index st = g.Subject->Type();
  if (isPointer(st)) st = pointee(st);
  lp64::FieldSlot f = field(st, g.Field);
  if (!f.Found) return fail("FieldGet of something that is not a struct");
  if (auto err = placeAddress(&g)) return err;
  if (f.Type == 0) {
    loadBase(RAX, RAX, 0, 8, false);
    return Val::Scalar;
  }
  return loadVia(RAX, 0, f.Type);
}

// Finds the struct's address, evaluates the value and then stores at the field's offset. The
// address waits in the frame in between, since the value may need any register, and returns in R10
// to leave RAX and RDX to the value.
support::Error Walker::fieldSet(const lir::FieldSet& s) {
  Index st = s.Subject->Type();
  if (isPointer(st)) {
    auto v = expr(s.Subject);
    if (!v) return v.error();
    st = pointee(st);
  } else if (auto err = placeAddress(s.Subject)) {
    return err;
  }
  lp64::FieldSlot f = field(st, s.Field);
  if (!f.Found) return fail("FieldSet of something that is not a struct");
  int32_t at = spillTemp();
  store(at, RAX, 8);
  auto v = expr(s.Value);
  if (!v) return v.error();
  load(R10, at, 8, false);
  if (f.Type == 0) {
    storeBase(R10, static_cast<int32_t>(f.Offset), RAX, 8);
    return {};
  }
  return storeVia(R10, static_cast<int32_t>(f.Offset), f.Type, *v);
}

// Without payloads the value is just the tag constant. Otherwise the enum is built in a cleared
// temporary, so bytes the chosen variant does not use are zero.
support::Result<Val> Walker::makeVariant(const lir::MakeVariant& mv) {
  Index t = mv.Type();
  auto* e = pool_.GetIf<intern::EnumType>(t);
  if (e == nullptr || mv.TagIdx < 0 || static_cast<size_t>(mv.TagIdx) >= e->Variants.size()) {
    return fail("MakeVariant of something that is not an enum with that variant");
  }
  if (!intern::EnumHasPayload(*e)) {
    movImm(RAX, mv.TagIdx);
    return Val::Scalar;
  }
  const std::vector<Index>& payload = e->Variants[static_cast<size_t>(mv.TagIdx)].Payload;
  if (payload.size() != mv.Payload.size()) return fail("MakeVariant with the wrong payload");
  int32_t n = bytes(t);
  int32_t off = temp(n);
  movImm(RAX, 0);
  for (int32_t k = 0; k < Round(n, 8); k += 8) store(off - k, RAX, 8);
  uint32_t at = 4;
  for (size_t k = 0; k < payload.size(); k++) {
    Index p = payload[k];
    uint32_t a = lp64::AlignOf(pool_, p);
    // The same steps as in payloadOffset: int32 then int64 lie at 4 and 8, and int64 then int32 at
    // 4 and 12.
    if (k > 0 && a > 1) at = (at + a - 1) / a * a;
    auto v = expr(mv.Payload[k]);
    if (!v) return v;
    if (auto err = storeAt(off - static_cast<int32_t>(at), p, *v)) return err;
    at += lp64::FieldByteSize(pool_, p);
  }
  // The tag goes in after the payload, whose evaluation uses RAX; the 4-byte store leaves the
  // payload at byte 4 untouched.
  movImm(RAX, mv.TagIdx);
  store(off, RAX, 4);
  return loadAt(off, t);
}

}  // namespace ryn::generator::x64
