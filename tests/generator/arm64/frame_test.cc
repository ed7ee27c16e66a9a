// Slot homes and frames: which slots get registers, the frame layout,
// prologue and epilogue, temporaries and blocks, labels and branches, and
// the limits finalize holds every function to.
#include <gtest/gtest.h>

#include "generator/arm64/isel.h"
#include "generator/arm64/encode.h"
#include "../../transform/intern/pool_builder.h"

namespace ryn::generator::arm64 {
namespace {

namespace lir = transform::lir;
using transform::intern::testing::PoolBuilder;

// Builds LIR functions for the home and frame cases.
struct FnBuilder {
  // The nodes are allocated here and linked by plain pointers, so the builder has to stay alive as
  // long as anything reads `fn`.
  lir::Arena arena;
  lir::Fn fn;
  // The same block as fn.Body. Statements appended through it become part of the function at once.
  lir::Block* body = nullptr;

  // Leaves a valid function with an empty body and no slots, which some tests use as it is.
  FnBuilder() {
    body = arena.New<lir::Block>();
    fn.Name = "f";
    fn.Body = body;
  }
  // Adds a slot without any statement, so a slot is without a Let until let() is called for it.
  // The returned id is its position in fn.Slots: the first call names it "s0" and returns 0.
  lir::SlotID slot(Index type) {
    fn.Slots.push_back({"s" + std::to_string(fn.Slots.size()), type});
    return static_cast<lir::SlotID>(fn.Slots.size() - 1);
  }
  lir::Node* get(lir::SlotID s) {
    auto* g = arena.New<lir::Get>();
    g->Slot = s;
    return g;
  }
  // Takes the pool index of a constant, as returned by PoolBuilder::Int, and not the number
  // itself.
  lir::Node* konst(Index v) {
    auto* c = arena.New<lir::Const>();
    c->Value = v;
    return c;
  }
  // Appends at the end of the body. The order of let() and call() is therefore the program order
  // that the home cases below depend on.
  void let(lir::SlotID s, lir::Node* init) {
    auto* l = arena.New<lir::Let>();
    l->Slot = s;
    l->Init = init;
    body->Stmts.push_back(l);
  }
  void call() {
    auto* c = arena.New<lir::Call>();
    c->Target = "g";
    body->Stmts.push_back(c);
  }
  void stmt(lir::Node* n) { body->Stmts.push_back(n); }
  lir::Node* addrOf(lir::Node* place) {
    auto* a = arena.New<lir::AddrOf>();
    a->Place = place;
    return a;
  }
  // Sets only the subject; the other members keep their defaults, since the home cases differ only
  // in what the field is read from.
  lir::Node* fieldGet(lir::Node* subject) {
    auto* f = arena.New<lir::FieldGet>();
    f->Subject = subject;
    return f;
  }
};

// "x12 x13 [16] -": register homes, frame offsets, no home.
std::string Homes(const HomePlan& p) {
  std::string out;
  for (size_t i = 0; i < p.homes.size(); i++) {
    if (!out.empty()) out += " ";
    if (p.homes[i].inReg) {
      out += "x" + std::to_string(p.homes[i].reg);
    } else if (p.slotOffs[i] != 0) {
      // Offset 0 can stand for "no home" because the saved x29 and x30 occupy the first 16 bytes
      // of the frame, and homes start at 16.
      out += "[" + std::to_string(p.slotOffs[i]) + "]";
    } else {
      out += "-";
    }
  }
  return out;
}

TEST(HomesTest, RegistersThenFrame) {
  PoolBuilder b;
  Index i64 = b.i64(), one = b.Int(i64, "1");
  // `saved` and `saveOffs` run in parallel: the register at one index is stored at the offset with
  // the same index. `leaf` means that the function needs no frame at all.
  struct Case {
    const char* name;
    std::function<void(FnBuilder&)> build;
    std::string homes;
    std::vector<uint32_t> saved, saveOffs;
    bool leaf;
  };
  Index f64 = b.Prim(intern::PrimKind::F64);
  Case cases[] = {
      {"five locals, no calls",
       [&](FnBuilder& f) {
         // Without calls, x12 to x15 are handed out first. The fifth local takes x19, which must
         // be preserved for the caller, so it needs a save cell at 16 and the function stops being
         // a leaf.
         for (int i = 0; i < 5; i++) f.let(f.slot(i64), f.konst(one));
       },
       "x12 x13 x14 x15 x19", {19}, {16}, false},
      {"two locals, no calls: a leaf",
       [&](FnBuilder& f) {
         f.let(f.slot(i64), f.konst(one));
         f.let(f.slot(i64), f.konst(one));
       },
       "x12 x13", {}, {}, true},
      {"assigned before a call, then after the last one",
       [&](FnBuilder& f) {
         // Slot 0 is never read after the call, yet it gets x19: being assigned before a call is
         // enough. Slot 1 comes after the last call, so x12 can hold it.
         f.let(f.slot(i64), f.konst(one));
         f.call();
         f.let(f.slot(i64), f.konst(one));
       },
       "x19 x12", {19}, {16}, false},
      {"eleven locals live across a call",
       [&](FnBuilder& f) {
         // Ten registers, x19 to x28, keep their values across a call, so the eleventh local falls
         // to the frame at 16. The save cells follow the frame slots, from 24 up to 24 + 9 * 8 =
         // 96.
         for (int i = 0; i < 11; i++) f.let(f.slot(i64), f.konst(one));
         f.call();
       },
       "x19 x20 x21 x22 x23 x24 x25 x26 x27 x28 [16]",
       {19, 20, 21, 22, 23, 24, 25, 26, 27, 28},
       {24, 32, 40, 48, 56, 64, 72, 80, 88, 96}, false},
      {"address taken, directly and through a field",
       [&](FnBuilder& f) {
         // Taking the address of a field pins the whole struct slot, because a register has no
         // address. Slot `s` has no Let and still gets a frame home.
         lir::SlotID a = f.slot(i64), s = f.slot(b.Struct({{"v", i64}}));
         f.let(a, f.konst(one));
         f.stmt(f.addrOf(f.get(a)));
         f.stmt(f.addrOf(f.fieldGet(f.get(s))));
       },
       "[16] [24]", {}, {}, false},
      {"field of a pointer local, field of a word-sized struct local",
       [&](FnBuilder& f) {
         // Reading a field through a pointer only needs the pointer's value, so that local may
         // stay in a register. A struct local is itself the place being read and goes to the frame
         // even though it is one word wide.
         lir::SlotID p = f.slot(b.Ptr(b.Struct({{"v", i64}}), false));
         lir::SlotID s = f.slot(b.Struct({{"v", i64}}));
         f.stmt(f.fieldGet(f.get(p)));
         f.stmt(f.fieldGet(f.get(s)));
       },
       "x12 [16]", {}, {}, false},
      {"floats, function values and pairs live in the frame",
       [&](FnBuilder& f) {
         f.slot(f64);
         f.slot(b.Fn({}, i64));
         f.slot(b.Slice(b.u8()));
       },
       "[16] [24] [32]", {}, {}, false},
      {"frame slots numbered by slot id",
       [&](FnBuilder& f) {
         // The register-homed slot 0 leaves no gap: the two frame slots are packed from 16 in the
         // order of their ids, whatever the reason each one needs memory.
         lir::SlotID a = f.slot(i64);
         f.slot(f64);
         lir::SlotID c = f.slot(i64);
         f.let(a, f.konst(one));
         f.stmt(f.addrOf(f.get(c)));
       },
       "x12 [16] [24]", {}, {}, false},
      {"no-value slots get no home", [&](FnBuilder& f) { f.slot(b.voidt()); f.slot(0); }, "- -",
       {}, {}, true},
  };
  for (const Case& c : cases) {
    FnBuilder f;
    c.build(f);
    HomePlan p = planHomes(b.pool, f.fn);
    EXPECT_EQ(Homes(p), c.homes) << c.name;
    EXPECT_EQ(p.savedRegs, c.saved) << c.name;
    EXPECT_EQ(p.saveOffs, c.saveOffs) << c.name;
    // Whether a function is a leaf is decided by FuncGen, so one is built over the same function
    // with a word result. A memory result would need a frame by itself.
    FuncGen g(b.pool, f.fn, "f", kClassWord);
    EXPECT_EQ(g.leaf, c.leaf) << c.name;
  }
}

TEST(HomesTest, StackOnlyAndWhatNeedsAFrame) {
  PoolBuilder b;
  Index i64 = b.i64();
  FnBuilder f;
  f.slot(b.i32());
  f.slot(b.voidt());
  f.slot(b.u8());
  // With registers ruled out, each slot that holds a value gets an 8-byte cell, even the i32 and
  // the u8, while the void slot takes neither a cell nor a place in frameSlots.
  HomePlan p = planHomesStackOnly(b.pool, f.fn);
  EXPECT_EQ(Homes(p), "[16] - [24]");
  EXPECT_EQ(p.frameSlots, 2u);

  // Storing a constant into a global needs a temporary, so a frame.
  FnBuilder g;
  auto* set = g.arena.New<lir::GlobalSet>();
  set->Name = "x";
  set->Value = g.konst(b.Int(i64, "1"));
  g.stmt(set);
  EXPECT_TRUE(arm64BodyNeedsFrame(b.pool, &g.fn));
  EXPECT_FALSE(FuncGen(b.pool, g.fn, "g", kClassWord).leaf);

  // A slot read but never introduced by a Let and handled by address.
  FnBuilder h;
  lir::SlotID s = h.slot(b.Struct({{"a", i64}, {"b", i64}}));
  // An extra slot that nothing reads or addresses. It must not appear in the result below, which
  // lists slot 0 alone.
  h.slot(i64);
  h.stmt(h.get(s));
  EXPECT_EQ(letlessAddressedSlots(b.pool, &h.fn), std::vector<lir::SlotID>{0});
  EXPECT_TRUE(arm64BodyNeedsFrame(b.pool, &h.fn));
  EXPECT_FALSE(arm64BodyNeedsFrame(b.pool, nullptr));
}

TEST(HomesTest, SlotAccessGoesThroughTheHome) {
  PoolBuilder b;
  FnBuilder f;
  // `r` is given x12 by its Let, and `m`, being a float, lives at [x29, #16]. The calls below
  // exercise both kinds of home.
  lir::SlotID r = f.slot(b.i64()), m = f.slot(b.Prim(intern::PrimKind::F64));
  f.let(r, f.konst(b.Int(b.i64(), "1")));
  FuncGen g(b.pool, f.fn, "f", kClassWord);
  Stream s;
  g.loadSlotInto(s, r, 0);
  g.loadSlotInto(s, r, 12);  // already there: nothing
  g.storeSlotFromReg(s, r, 3);
  g.loadSlotInto(s, m, 1);
  g.storeSlotWord(s, m);
  // Also part of the sequence under test: on success it returns no error and emits the add that
  // leaves the address in x0.
  ASSERT_FALSE(g.leaSlotHome(s, m).has_value());
  std::vector<std::string> texts;
  for (const Rec& x : s.recs()) texts.push_back(x.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"mov x0, x12", "mov x12, x3", "ldr x1, [x29, #16]",
                                             "str x0, [x29, #16]", "add x0, x29, #16"}));
  // A register home has no address to give, so the call returns an error naming the function and
  // the slot.
  auto err = g.leaSlotHome(s, r);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(native::Text("arm64", *err),
            "arm64: cannot lower f: lea of register-homed slot 0 (address-taken analysis missed a "
            "place)");
}

// Records without instruction text carry only a comment. They are shown as "; " and that comment,
// which lets the expected lists include the prologue and epilogue markers.
std::vector<std::string> Texts(const Stream& s) {
  std::vector<std::string> out;
  for (const Rec& r : s.recs()) out.push_back(r.text.empty() ? "; " + r.cmt : r.text);
  return out;
}

// Reads the little-endian word at a byte offset. Call it after finalize when the word depends on
// the frame size or on a label, since those words are filled in there.
uint32_t WordAt(const Stream& s, int64_t offset) {
  std::string bytes = s.bytes();
  uint32_t w = 0;
  for (int i = 3; i >= 0; i--) w = (w << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return w;
}

TEST(FrameTest, LeafHasNoFrame) {
  PoolBuilder b;
  FnBuilder f;
  f.let(f.slot(b.i64()), f.konst(b.Int(b.i64(), "1")));
  FuncGen g(b.pool, f.fn, "f", kClassWord);
  ASSERT_TRUE(g.leaf);
  Stream s;
  g.emitPrologue(s);
  // Written by hand in place of a lowered body: x12 is the home that the plan gives the single
  // local.
  movImm(s, 12, 1);
  g.emitEpilogue(s);
  EXPECT_EQ(Texts(s), (std::vector<std::string>{"; prologue", "movz x12, #0x1", "; epilogue", "ret"}));
  auto size = g.finalize(s);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 0u);
}

TEST(FrameTest, OneFrameSlot) {
  PoolBuilder b;
  FnBuilder f;
  f.slot(b.Prim(intern::PrimKind::F64));
  FuncGen g(b.pool, f.fn, "f", kClassWord);
  Stream s;
  g.emitPrologue(s);
  g.emitEpilogue(s);
  // The frame size is settled only here: 16 bytes for x29 and x30 plus 8 for the slot make 24,
  // rounded up to 32. Texts and words are compared afterwards for that reason.
  auto size = g.finalize(s);
  ASSERT_TRUE(size.ok()) << size.error().Text();
  EXPECT_EQ(*size, 32u);
  EXPECT_EQ(Texts(s), (std::vector<std::string>{"; prologue", "sub sp, sp, #32", "stp x29, x30, [sp]",
                                                "mov x29, sp", "; epilogue", "ldp x29, x30, [sp]",
                                                "add sp, sp, #32", "ret"}));
  // The markers take a record but no bytes. The sub is therefore at byte 0 and the add at byte 16
  // after four instructions, while their record indexes are 1 and 6.
  EXPECT_EQ(WordAt(s, 0), 0xd10083ffu);
  EXPECT_EQ(WordAt(s, 16), 0x910083ffu);
  EXPECT_EQ(s.recs()[1].cmt, "frame: 32 bytes");
  EXPECT_EQ(s.recs()[6].cmt, "release frame (32 bytes)");
}

TEST(FrameTest, SavesAndTheMemoryResultAddress) {
  PoolBuilder b;
  FnBuilder f;
  // A result returned in memory arrives as an address in x8, which has to be kept for the whole
  // function. Even an empty body then needs a frame, with the cell for x8 at 16.
  FuncGen g(b.pool, f.fn, "f", kClassMemory);
  EXPECT_FALSE(g.leaf);
  EXPECT_EQ(g.sretOff, 16u);
  EXPECT_EQ(g.allocTemp(), 32);
  // Releasing the temporary does not shrink the frame. The 48 bytes expected below still include
  // it, as the frame must cover the most that was ever in use.
  g.freeTemp();
  Stream s;
  g.emitPrologue(s);
  g.emitEntrySaves(s);
  EXPECT_EQ(s.recs().back().text, "str x8, [x29, #16]");
  EXPECT_EQ(s.recs().back().cmt, "spill sret ptr (x8)");
  EXPECT_EQ(*g.finalize(s), 48u) << "frame record, the x8 cell and one temporary";

  FnBuilder five;
  // The fifth local lands in x19. Its cell at 16 brings the frame to 24 bytes, rounded to 32. In
  // the epilogue x19 is reloaded before the ldp, because the load is based on x29 and the ldp
  // overwrites it.
  for (int i = 0; i < 5; i++) five.let(five.slot(b.i64()), five.konst(b.Int(b.i64(), "1")));
  FuncGen h(b.pool, five.fn, "h", kClassWord);
  Stream t;
  h.emitPrologue(t);
  h.emitEntrySaves(t);
  h.emitEpilogue(t);
  ASSERT_EQ(*h.finalize(t), 32u);
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"; prologue", "sub sp, sp, #32", "stp x29, x30, [sp]",
                                                "mov x29, sp", "str x19, [x29, #16]", "; epilogue",
                                                "ldr x19, [x29, #16]", "ldp x29, x30, [sp]",
                                                "add sp, sp, #32", "ret"}));
}

TEST(FrameTest, PlaceholdersArePatched) {
  PoolBuilder b;
  FnBuilder f;
  f.slot(b.Prim(intern::PrimKind::F64));
  FuncGen g(b.pool, f.fn, "f", kClassWord);
  Stream s;
  g.emitPrologue(s);
  g.allocTemp();  // A = 24 + 16 = 40
  g.freeTemp();
  // Blocks are counted in steps of 16 bytes. One byte takes 16, so the second block starts at 16,
  // and its 8 bytes bring the total to 32.
  uint32_t first = g.allocAgg(1);
  uint32_t second = g.allocAgg(8);  // F = round16(40 + 32) = 80
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 16u);
  // Positions are taken before emitting, so that recAt can find the record of the instruction that
  // starts there.
  int64_t agg = s.pos();
  g.emitAggAddr(s, 9, second);
  int64_t param = s.pos();
  g.emitStackParamLoad(s, 9, 8);
  // Fills in both operands. Blocks lie above the temporaries, giving 40 + 16 = 56 for the second
  // one. Stack parameters belong to the caller and lie above the whole frame, giving 80 + 8 = 88.
  auto size = g.finalize(s);
  ASSERT_TRUE(size.ok()) << size.error().Text();
  EXPECT_EQ(*size, 80u);
  EXPECT_EQ(s.recs()[s.recAt(agg)].text, "add x9, x29, #56");
  EXPECT_EQ(s.recs()[s.recAt(param)].text, "ldr x9, [x29, #88]");

  // The words the layout gives for A = 32 and F = 48.
  FnBuilder two;
  two.slot(b.Prim(intern::PrimKind::F64));
  two.slot(b.Prim(intern::PrimKind::F64));
  FuncGen h(b.pool, two.fn, "h", kClassWord);  // tempBase 32
  Stream t;
  h.emitPrologue(t);
  h.allocAgg(16);
  uint32_t block = h.allocAgg(16);
  agg = t.pos();
  h.emitAggAddr(t, 9, block);
  param = t.pos();
  h.emitStackParamLoad(t, 9, 8);
  ASSERT_EQ(*h.finalize(t), 64u);
  EXPECT_EQ(WordAt(t, agg), 0x9100c3a9u) << "add x9, x29, #48";
  EXPECT_EQ(t.recs()[t.recAt(param)].text, "ldr x9, [x29, #72]");
}

TEST(FrameTest, StackArgumentAtFrameSize48) {
  PoolBuilder b;
  FnBuilder f;
  f.slot(b.Prim(intern::PrimKind::F64));
  FuncGen g(b.pool, f.fn, "f", kClassWord);
  Stream s;
  g.emitPrologue(s);
  g.allocAgg(16);  // 24 + 16 = 40, rounded to 48
  int64_t param = s.pos();
  g.emitStackParamLoad(s, 9, 8);
  ASSERT_EQ(*g.finalize(s), 48u);
  EXPECT_EQ(WordAt(s, param), 0xf9401fa9u);
  EXPECT_EQ(s.recs()[s.recAt(param)].text, "ldr x9, [x29, #56]");
}

// The limits of one instruction: the frame reservation, the aggregate address
// and the stack-parameter load; and branches whose label never comes.
TEST(FrameTest, LimitsAreReported) {
  PoolBuilder b;
  // Builds a fresh function around `body` and returns what finalize says, so each limit is tried
  // on its own, starting from the same frame of one float slot.
  auto finalizeWith = [&](std::function<void(FuncGen&, Stream&)> body) {
    FnBuilder f;
    f.slot(b.Prim(intern::PrimKind::F64));  // tempBase 24
    FuncGen g(b.pool, f.fn, "f", kClassWord);
    Stream s;
    g.emitPrologue(s);
    body(g, s);
    g.emitEpilogue(s);
    return g.finalize(s);
  };
  // 24 + 4048 = 4072, which rounds up to 4080, the largest multiple of 16 that a 12-bit immediate
  // can hold. The next block size tried, 16 bytes larger, gives 4088 and rounds to 4096.
  auto at4080 = finalizeWith([](FuncGen& g, Stream&) { g.allocAgg(4048); });
  ASSERT_TRUE(at4080.ok());
  EXPECT_EQ(*at4080, 4080u);
  auto at4096 = finalizeWith([](FuncGen& g, Stream&) { g.allocAgg(4064); });
  ASSERT_FALSE(at4096.ok());
  EXPECT_EQ(at4096.error().Text(),
            "frame size 4096 exceeds the single-instruction reservation limit 4080");
  // The offset passed in would fit by itself. Adding the 32-byte frame makes it 32792, past the
  // 32760 that a scaled load reaches.
  auto param = finalizeWith([](FuncGen& g, Stream& s) { g.emitStackParamLoad(s, 9, 32760); });
  ASSERT_FALSE(param.ok());
  EXPECT_EQ(param.error().Text(), "stack parameter offset 32792 exceeds the scaled load range");
  auto unresolved = finalizeWith([](FuncGen& g, Stream& s) { g.emitB(s, g.newLabel("")); });
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().Text(), "unresolved branch to label 0");

  // The aggregate offset check needs a block past 4095 in a frame that fits,
  // which only a corrupt offset can give.
  auto agg = finalizeWith([](FuncGen& g, Stream& s) { g.emitAggAddr(s, 9, 4080); });
  ASSERT_FALSE(agg.ok());
  EXPECT_EQ(agg.error().Text(), "aggregate address offset 4104 exceeds the add-immediate range");

  // So many frame slots that the frame is too large before the body starts.
  FnBuilder wide;
  // 508 slots fill the frame exactly: 16 + 508 * 8 = 4080. One more makes 4088, which rounds to
  // 4096.
  for (int i = 0; i < 508; i++) wide.slot(b.Prim(intern::PrimKind::F64));
  // frameFits returns an error that tests false when there is none, so EXPECT_FALSE here states
  // that the frame does fit.
  EXPECT_FALSE(FuncGen(b.pool, wide.fn, "w", kClassWord).frameFits());
  wide.slot(b.Prim(intern::PrimKind::F64));
  support::Error tooWide = FuncGen(b.pool, wide.fn, "w", kClassWord).frameFits();
  ASSERT_TRUE(tooWide);
  EXPECT_EQ(tooWide.Text(), "frame size 4096 exceeds the single-instruction reservation limit 4080");

  // A leaf reports an unresolved branch too.
  FnBuilder leafFn;
  FuncGen leaf(b.pool, leafFn.fn, "l", kClassWord);
  ASSERT_TRUE(leaf.leaf);
  Stream s;
  leaf.emitCbz(s, 0, leaf.newLabel("skip"));
  ASSERT_FALSE(leaf.finalize(s).ok());
}

TEST(FrameTest, BranchesAndLabels) {
  PoolBuilder b;
  FnBuilder f;
  FuncGen g(b.pool, f.fn, "f", kClassWord);
  // The path becomes a prefix of the label names. The first use of a name stays bare and repeats
  // are numbered from 1, which keeps names distinct within the function.
  g.labelPath = "m>f";
  EXPECT_EQ(g.newLabel("loop"), 0);
  g.newLabel("loop");
  g.newLabel("loop");
  EXPECT_EQ(g.labelNames[0], "m>f_loop");
  EXPECT_EQ(g.labelNames[1], "m>f_loop1");
  EXPECT_EQ(g.labelNames[2], "m>f_loop2");
  // Clearing the path leaves the names made below without a prefix, as in ".L_back". Ids go on
  // counting, so names and ids are independent.
  g.labelPath.clear();

  Stream s;
  int64_t back = g.newLabel("back"), fwd = g.newLabel("");
  // Placing a label adds a record but no bytes. The cbnz is therefore record 3 although it is the
  // third instruction.
  g.placeLabel(s, back);
  brk(s);
  g.emitBcond(s, kCondNE, back);  // at 4, 4 bytes back... then b to fwd
  g.emitCbnz(s, 10, back);       // at 8
  g.emitB(s, fwd);               // at 12
  brk(s);
  brk(s);
  g.placeLabel(s, fwd);          // at 24
  ret(s);
  // Branches are emitted before their distance is known and resolved here, in both directions.
  // Distances count from the branch itself: the b at 12 reaches the label at 24 with 12 bytes,
  // encoded as 3 words.
  ASSERT_TRUE(g.finalize(s).ok());
  EXPECT_EQ(WordAt(s, 4), 0x54ffffe1u) << "b.ne .-4";
  EXPECT_EQ(WordAt(s, 8), 0xb5ffffcau) << "cbnz x10, .-8";
  EXPECT_EQ(WordAt(s, 12), 0x14000003u) << "b .+12";
  EXPECT_EQ(s.recs()[3].text, "cbnz x10, .L_back");
  EXPECT_EQ(s.recs()[4].text, "b .L_L");
  EXPECT_TRUE(s.referenced(back));
}

TEST(FrameTest, ABranchBeyondItsReachIsReported) {
  PoolBuilder b;
  FnBuilder f;
  FuncGen g(b.pool, f.fn, "f", kClassWord);
  ASSERT_TRUE(g.leaf);
  Stream s;
  int64_t far = g.newLabel("far");
  g.emitCbz(s, 0, far);
  // 262144 words of filler put the label at 4 + 4 * 262144 = 1048580. A signed 19-bit word count
  // reaches forward at most 262143 words, or 1048572 bytes, so finalize has to report the branch
  // instead of truncating the distance.
  for (int i = 0; i < (1 << 18); i++) s.add(Brk(), "brk #0");
  g.placeLabel(s, far);
  auto size = g.finalize(s);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().Text(),
            "branch at byte 0 to label 0 is 1048580 bytes away, beyond the reach of its 19-bit field");
}

}  // namespace
}  // namespace ryn::generator::arm64
