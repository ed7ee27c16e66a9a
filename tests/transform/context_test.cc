/*
 * Tests the state a compilation carries from pass to pass: node identities, diagnostics and their
 * files, witness keys, target-dependent sizes, and tables of facts by node. Much of it rests on
 * one layout: a node's identity is its file's identity shifted left by 24 bits, with a number
 * local to that file in the low bits. The context tests share a fixture that holds an arena and a
 * fresh context; WithFile sets the file that new identities and diagnostics go to. The table tests
 * need no context: they run the same steps over a dense and a hashed layout.
 */
#include "transform/context.h"

#include <gtest/gtest.h>

#include <map>

#include "ast/identity.h"
#include "lexer/lexer.h"
#include "transform/helpers.h"
#include "transform/intern/format.h"

namespace ryn::transform {
namespace {

using intern::PrimKind;

// Members are built in declaration order, so the arena exists before the entry file made in it,
// and the file before the context that takes it. Destruction runs the other way, so the context
// goes while the nodes it points to are still alive.
class ContextTest : public ::testing::Test {
 protected:
  ContextTest() : entry_(arena_.New<ast::File>()), ctx_(NewContext(entry_, std::make_shared<support::MemFS>())) {}

  Index Prim(PrimKind kind) { return ctx_->Pool.Intern(intern::PrimitiveType{kind, ""}); }

  // The declaration starts with no identity and in no file; a test that needs either sets
  // Identity.ID or adds it to a file's Decls.
  ast::ValueDecl* Decl(std::string name, token::Span name_span = {}) {
    auto* d = arena_.New<ast::ValueDecl>();
    d->Name = std::move(name);
    d->NameSpan = name_span;
    return d;
  }

  // Records the file and its path but registers no identity: that is left to NextID, EnsureNodeIDs
  // or an explicit RegisterFileID. The entry file gets no path from the fixture, so a test that
  // wants a named entry sets FilePaths itself.
  ast::File* NewFile(const std::string& path) {
    ast::File* f = arena_.New<ast::File>();
    ctx_->Files.push_back(f);
    ctx_->FilePaths[f] = path;
    return f;
  }

  ast::Arena arena_;
  ast::File* entry_;
  std::unique_ptr<Context> ctx_;
};

TEST_F(ContextTest, NewContextDefaults) {
  EXPECT_EQ(ctx_->Files, std::vector<ast::File*>{entry_});
  EXPECT_EQ(ctx_->Entry, entry_);
  EXPECT_EQ(ctx_->Target.OS, "wasm");
  EXPECT_EQ(ctx_->Target.Arch, "wasm32");
  EXPECT_EQ(ctx_->Pool.Len(), 0u);
  EXPECT_TRUE(ctx_->Diagnostics.empty());
  // These three start as unset optionals, so a reader can tell a result that was not computed from
  // one that is empty.
  EXPECT_FALSE(ctx_->LIR.has_value());
  EXPECT_FALSE(ctx_->CanPanic.has_value());
  EXPECT_FALSE(ctx_->ReachableFns.has_value());
  EXPECT_TRUE(ctx_->FileIDs.empty());
  EXPECT_EQ(ctx_->BuiltinScope, nullptr);
  EXPECT_EQ(ctx_->CurFile(), nullptr);
}

TEST_F(ContextTest, FileRegistrationAndCollisions) {
  // With no bytes to hash, the hash is the 64-bit FNV offset basis itself. Dropping its low 24
  // bits leaves 40, which fill the top of a NodeID and keep the low 24 free for the node's number.
  EXPECT_EQ(fileIDFromPath(""), 0xcbf29ce484222325ull >> 24);
  ASSERT_FALSE(ctx_->RegisterFileID(entry_, "src/main.ryn"));
  // The same file under the same path is no collision, so a repeated call reports no error.
  ASSERT_FALSE(ctx_->RegisterFileID(entry_, "src/main.ryn"));
  ast::FileID id = fileIDFromPath("src/main.ryn");
  EXPECT_EQ(ctx_->FileIDs.at(entry_), id);
  EXPECT_EQ(ctx_->FileByID.at(id), entry_);
  EXPECT_EQ(ctx_->FileIDPaths.at(id), "src/main.ryn");

  // Two paths whose hashes agree in their upper 40 bits.
  ASSERT_EQ(fileIDFromPath("f3027693.ryn"), fileIDFromPath("f4004816.ryn"));
  ast::File* a = arena_.New<ast::File>();
  ast::File* b = arena_.New<ast::File>();
  ASSERT_FALSE(ctx_->RegisterFileID(a, "f3027693.ryn"));
  support::Error err = ctx_->RegisterFileID(b, "f4004816.ryn");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "ast.FileID collision: paths \"f3027693.ryn\" and \"f4004816.ryn\" both hash to fileID 773032231375 — "
            "recompile is required");
  // A refused registration leaves the tables as they were: b gets no identity, and the shared one
  // still leads to a.
  EXPECT_FALSE(ctx_->FileIDs.contains(b));
  EXPECT_EQ(ctx_->FileByID.at(773032231375u), a);
}

TEST_F(ContextTest, NextIDRegistersUnnamedFiles) {
  ast::File* other = arena_.New<ast::File>();
  ast::NodeID first = 0;
  ctx_->WithFile(entry_, [&] { first = ctx_->NextID(); });
  // The entry has no path, so a made-up one supplies its file identity. The shift binds tighter
  // than the bar, so this is the file identity in the upper bits with 1, the first local number,
  // below.
  EXPECT_EQ(first, fileIDFromPath("unregistered:0") << 24 | 1);
  // Entering the file again resumes its numbering; a generator started afresh would give two nodes
  // one identity.
  ctx_->WithFile(entry_, [&] { EXPECT_EQ(ctx_->NextID(), first + 1); });
  ctx_->WithFile(other, [&] { EXPECT_EQ(ctx_->NextID(), fileIDFromPath("unregistered:1") << 24 | 1); });
  // The made-up path is kept under the file identity and must not appear in FilePaths as if the
  // file had a real one.
  EXPECT_FALSE(ctx_->FilePaths.contains(entry_));
  EXPECT_EQ(ctx_->FileIDPaths.at(ctx_->FileIDs.at(other)), "unregistered:1");

  // Outside any file the context's own generator numbers, in no file.
  ast::NodeID loose = ctx_->NextID();
  // The file part is 0 here, so the identity is the bare number 1, and 0 must lead to no file.
  EXPECT_EQ(loose, 1u);
  EXPECT_FALSE(ctx_->FileByID.contains(0));

  ast::File* named = NewFile("lib/util.ryn");
  ctx_->WithFile(named, [&] { EXPECT_EQ(ctx_->NextID(), fileIDFromPath("lib/util.ryn") << 24 | 1); });
}

TEST_F(ContextTest, EnsureNodeIDsStampsEveryFileByItsOwnGenerator) {
  ctx_->FilePaths[entry_] = "main.ryn";
  auto* decl = Decl("x");
  auto* value = arena_.New<ast::IntLit>();
  decl->Value = value;
  entry_->Decls.push_back(decl);
  ast::File* lib = NewFile("lib.ryn");
  auto* kept = Decl("y");
  // An identity already given must survive the walk, even one like 99, whose file part is 0.
  kept->Identity.ID = 99;
  lib->Decls.push_back(kept);

  ctx_->EnsureNodeIDs();
  ast::FileID main_id = fileIDFromPath("main.ryn");
  // Numbers go from parent to child: the file takes 1, its declaration 2 and the value inside it
  // 3. The other file counts from 1 again.
  EXPECT_EQ(entry_->NodeID(), main_id << 24 | 1);
  EXPECT_EQ(decl->NodeID(), main_id << 24 | 2);
  EXPECT_EQ(value->NodeID(), main_id << 24 | 3);
  EXPECT_EQ(lib->NodeID(), fileIDFromPath("lib.ryn") << 24 | 1);
  EXPECT_EQ(kept->NodeID(), 99u);
  EXPECT_EQ(ctx_->FileOfNode(value), entry_);
  EXPECT_EQ(ctx_->FileOfNode(lib), lib);

  // A node synthesized later takes the next identity of its anchor's file.
  auto* synthesized = arena_.New<ast::Ident>();
  ctx_->AssignIDsAnchored(synthesized, decl);
  EXPECT_EQ(synthesized->NodeID(), main_id << 24 | 4);
  // An anchor from the context's own generator lies in no registered file.
  auto* orphan = arena_.New<ast::Ident>();
  // Nothing has drawn on the context's own generator so far, so orphan gets 1 and the node
  // anchored to it gets 2.
  orphan->Identity.ID = ctx_->IDs.Next();
  auto* below = arena_.New<ast::Ident>();
  ctx_->AssignIDsAnchored(below, orphan);
  EXPECT_EQ(below->NodeID(), 2u);
  EXPECT_EQ(ctx_->FileOfNode(orphan), nullptr);
}

// Numbering again passes over the files only when a node may lack an
// identity: one made in the context's arena since, one made there before
// but placed in a tree only since, or a file added since.
TEST_F(ContextTest, EnsureNodeIDsAgainNumbersWhatCameSince) {
  ctx_->FilePaths[entry_] = "main.ryn";
  auto* decl = Decl("x");
  entry_->Decls.push_back(decl);
  // Made in the context's arena but hung in no tree, so the walk cannot reach it and it keeps 0,
  // which means no identity.
  auto* unplaced = ctx_->Syntax.New<ast::Ident>();
  ctx_->EnsureNodeIDs();
  ast::FileID main_id = fileIDFromPath("main.ryn");
  ASSERT_EQ(decl->NodeID(), main_id << 24 | 2);
  EXPECT_EQ(unplaced->NodeID(), 0u);

  auto* made = ctx_->Syntax.New<ast::Ident>();
  decl->Value = made;
  ctx_->EnsureNodeIDs();
  EXPECT_EQ(made->NodeID(), main_id << 24 | 3);

  // No node is made between the previous pass and this one, so a check that looked just for new
  // nodes would miss this placement. The node takes 4, the number after the one given to made.
  decl->Type = unplaced;
  ctx_->EnsureNodeIDs();
  EXPECT_EQ(unplaced->NodeID(), main_id << 24 | 4);

  // This file comes from the fixture's arena, not the context's, so the context can notice it by
  // its file list but not by its own arena.
  ast::File* lib = NewFile("lib.ryn");
  ctx_->EnsureNodeIDs();
  EXPECT_EQ(lib->NodeID(), fileIDFromPath("lib.ryn") << 24 | 1);
}

TEST_F(ContextTest, AssignIDsAnchoredNeedsAStampedAnchor) {
  // Both nodes still have identity 0. The anchor's identity decides which generator numbers the
  // new node, so a missing one ends the process instead of passing for a node of the context's own
  // generator.
  auto* anchor = arena_.New<ast::Ident>();
  auto* root = arena_.New<ast::Ident>();
  EXPECT_DEATH(ctx_->AssignIDsAnchored(root, anchor),
               "AssignIDsAnchored: anchor has no NodeID — synthesized before its file was stamped");
}

TEST_F(ContextTest, DiagnosticsGetTheirFile) {
  ast::File* a = NewFile("a.ryn");
  ast::File* b = NewFile("b.ryn");
  // Registers b by hand; EnsureNodeIDs then stamps both files, which b needs before it can serve
  // as an anchor below.
  ASSERT_FALSE(ctx_->RegisterFileID(b, "b.ryn"));
  ctx_->EnsureNodeIDs();

  // Reported outside any WithFile, so it ends up with no file.
  ctx_->Diag(UndefinedName{token::Span{1, 2}, "none"});
  ctx_->WithFile(a, [&] {
    ctx_->Diag(UndefinedName{token::Span{1, 2}, "a"});
    UndefinedName stamped{token::Span{1, 2}, "b"};
    // A file set beforehand outranks the current one, which is a here.
    stamped.setDiagFile(b);
    ctx_->Diag(stamped);
    // A node of the context's own generator has no file: the current one wins.
    auto* orphan = arena_.New<ast::Ident>();
    orphan->Identity.ID = ctx_->IDs.Next();
    ctx_->DiagAt(orphan, UndefinedName{token::Span{1, 2}, "orphan"});
    // A node of a registered file puts the diagnostic there.
    auto* in_b = arena_.New<ast::Ident>();
    // Anchoring to b gives the node an identity from b's generator, and that is how DiagAt finds b
    // while a is current.
    ctx_->AssignIDsAnchored(in_b, b);
    ctx_->DiagAt(in_b, UndefinedName{token::Span{1, 2}, "in b"});
  });
  EXPECT_EQ(ctx_->CurFile(), nullptr);
  ASSERT_EQ(ctx_->Diagnostics.size(), 5u);
  EXPECT_EQ(ctx_->Diagnostics[0]->DiagFile(), nullptr);
  EXPECT_EQ(ctx_->Diagnostics[1]->DiagFile(), a);
  EXPECT_EQ(ctx_->Diagnostics[2]->DiagFile(), b);
  EXPECT_EQ(ctx_->Diagnostics[3]->DiagFile(), a);
  EXPECT_EQ(ctx_->Diagnostics[4]->DiagFile(), b);
}

// A compilation keeps a bounded number of diagnostics and counts the rest.
TEST_F(ContextTest, DiagnosticsPastTheLimitAreCounted) {
  for (size_t i = 0; i < lexer::kMaxDiagnostics + 5; ++i) {
    ctx_->Diag(UndefinedName{token::Span{1, 2}, std::to_string(i)});
  }
  ASSERT_EQ(ctx_->Diagnostics.size(), lexer::kMaxDiagnostics);
  // The texts count from 0, so 999 as the last one kept means a limit of 1000: the first reports
  // stay, and those numbered 1000 to 1004 are dropped.
  EXPECT_EQ(ctx_->Diagnostics.back()->Message(), "undefined name \"999\"");
  EXPECT_EQ(ctx_->DroppedDiagnostics, 5u);
}

TEST_F(ContextTest, NestedWithFileRestores) {
  ast::File* a = NewFile("a.ryn");
  ast::File* b = NewFile("b.ryn");
  ctx_->WithFile(a, [&] {
    // The inner call must put a back, not clear the current file, or whatever the outer body
    // reports next would land in no file.
    ctx_->WithFile(b, [&] { EXPECT_EQ(ctx_->CurFile(), b); });
    EXPECT_EQ(ctx_->CurFile(), a);
  });
}

TEST_F(ContextTest, WitnessKeys) {
  Index i32 = Prim(PrimKind::I32);
  Index u8 = Prim(PrimKind::U8);
  Index boolean = Prim(PrimKind::Bool);
  Witness closure{WitnessKind::WitnessClosure, i32, 0, {WitnessSlot{.Kind = WitnessSlotKind::SlotValue, .Type = i32}}, {}};
  // A value slot prints as its type's text followed by the type's pool index. The index is needed
  // because text alone does not tell types apart, as the two Points below show.
  EXPECT_EQ(closure.Key(ctx_->Pool).Slots, "v:i32#" + std::to_string(i32) + "/;");

  auto* method = Decl("m");
  // The key names a method by its declaration's NodeID, so one is set by hand; it is the leading 5
  // in the expected text.
  method->Identity.ID = 5;
  Witness table{WitnessKind::WitnessMethod, u8, 0,
                {WitnessSlot{.Kind = WitnessSlotKind::SlotMethod, .Decl = method, .Recv = u8,
                             .Args = ctx_->Pool.SeqIntern({i32, boolean})}},
                {"u8.m"}};
  // After the declaration come the receiver and then the arguments, joined by commas in the order
  // they were interned. The text "u8.m" is no part of Slots.
  EXPECT_EQ(table.Key(ctx_->Pool).Slots, "5/u8#" + std::to_string(u8) + "/i32#" + std::to_string(i32) + ",bool#" +
                                             std::to_string(boolean) + ";");
  EXPECT_EQ(Witness{}.Key(ctx_->Pool).Slots, "");

  // Two structs that print alike but come from two declarations.
  Index point_a = ctx_->Pool.Intern(intern::StructType{{intern::OriginMode::Nominal, Decl("Point")}, {}});
  // Decl makes a new declaration on each call, so this type differs from point_a in its origin
  // alone; the name and the empty remainder are the same.
  Index point_b = ctx_->Pool.Intern(intern::StructType{{intern::OriginMode::Nominal, Decl("Point")}, {}});
  ASSERT_EQ(intern::Format(ctx_->Pool, point_a), intern::Format(ctx_->Pool, point_b));
  Witness wa{WitnessKind::WitnessClosure, point_a, 0, {WitnessSlot{.Kind = WitnessSlotKind::SlotValue, .Type = point_a}}, {}};
  Witness wb{WitnessKind::WitnessClosure, point_b, 0, {WitnessSlot{.Kind = WitnessSlotKind::SlotValue, .Type = point_b}}, {}};
  // Equal keys would make a table keyed by them merge witnesses of two different types.
  EXPECT_NE(wa.Key(ctx_->Pool), wb.Key(ctx_->Pool));
  EXPECT_NE(wa.Key(ctx_->Pool).Subject, wb.Key(ctx_->Pool).Subject);
}

TEST_F(ContextTest, WellKnownRefs) {
  auto* opt = Decl("Optional");
  *ctx_->WellKnown.Ref("Optional") = opt;
  EXPECT_EQ(ctx_->WellKnown.Optional, opt);
  for (const char* name : {"Result", "Array", "Range", "Writer", "Template"}) {
    EXPECT_NE(ctx_->WellKnown.Ref(name), nullptr) << name;
  }
  // Names match by exact case, and an unknown one gives null, so a caller must test the result
  // before writing through it.
  EXPECT_EQ(ctx_->WellKnown.Ref("optional"), nullptr);
  EXPECT_EQ(ctx_->WellKnown.Ref("Vec"), nullptr);
}

TEST_F(ContextTest, SizesFollowTheTarget) {
  Index uw = Prim(PrimKind::UW);
  // This type is 4 bytes wide on the default wasm32 target and 8 on arm64. The index stays the
  // same across the switch, so a size remembered from the first call would fail the checks below.
  EXPECT_EQ(ctx_->ValueSize(uw), 4u);
  ctx_->Target = TargetInfo{"linux", "arm64"};
  EXPECT_EQ(ctx_->ValueSize(uw), 8u);
  EXPECT_EQ(ctx_->ValueAlign(uw), 8u);

  // An array too long for 32-bit sizes is reported, not wrapped.
  Index huge = ctx_->Pool.Intern(intern::ArrayType{int64_t{1} << 32, Prim(PrimKind::U8), nullptr});
  // 2^32 one-byte elements take 4294967296 bytes, one more than an unsigned 32-bit number holds;
  // wrapped, the size would be 0. The limit holds on the 64-bit target too.
  EXPECT_FALSE(ctx_->CheckedValueSize(huge).has_value());
  auto* at = arena_.New<ast::Ident>();
  at->Span = {3, 9};
  // This call also reports, at the node's span. The plain query above and the passing check below
  // add nothing, hence exactly one diagnostic.
  EXPECT_FALSE(ctx_->CheckValueSize(at, huge));
  EXPECT_TRUE(ctx_->CheckValueSize(at, uw));
  ASSERT_EQ(ctx_->Diagnostics.size(), 1u);
  const auto* d = As<TypeTooLarge>(*ctx_->Diagnostics[0]);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Type, intern::Format(ctx_->Pool, huge));
  EXPECT_EQ(d->Target, "arm64");
  EXPECT_EQ(d->DiagSpan(), (token::Span{3, 9}));
}

// Both layouts answer alike: an entry may hold 0, files are kept apart, and
// a node past the end of its file's array has no entry.
TEST(NodeFacts, DenseAndHashedLayoutsAgree) {
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "hashed");
    NodeFacts<Index> types;
    NodeSet dead;
    if (dense) {
      types.MakeDense();
      dead.MakeDense();
    }
    // a and b share the local number 3 in files 7 and 9, so a table that ignored the file part
    // would mix them up. far lies in a's file, at number 5000.
    const ast::NodeID a = ast::NodeID{7} << 24 | 3, b = ast::NodeID{9} << 24 | 3, far = ast::NodeID{7} << 24 | 5000;
    EXPECT_TRUE(types.empty());
    EXPECT_EQ(types.find(a), types.end());
    // Zero is a value like any other, so presence cannot be read off the stored value.
    types[a] = 0;
    types[b] = 42;
    EXPECT_TRUE(types.contains(a));
    EXPECT_NE(types.find(a), types.end());
    EXPECT_EQ(types.find(a)->second, 0u);
    EXPECT_EQ(types.find(b)->second, 42u);
    EXPECT_FALSE(types.contains(far));
    EXPECT_FALSE(types.contains(ast::NodeID{7} << 24 | 4));
    types[a] = 5;
    EXPECT_EQ(*types.Find(a), 5u);
    EXPECT_EQ(types.size(), 2u);
    EXPECT_TRUE(dead.empty());
    dead.insert(far);
    // A repeated insert must leave the size at 1.
    dead.insert(far);
    EXPECT_TRUE(dead.contains(far));
    EXPECT_FALSE(dead.contains(a));
    EXPECT_EQ(dead.size(), 1u);
  }
}

// Writes and lookups that hop between files, land inside and past the
// arrays already made, and come back to an entry: a model map must agree
// with the table at every step, its count included.
TEST(NodeFacts, RunsAcrossFilesAgreeWithAMap) {
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "hashed");
    NodeFacts<Index> facts;
    if (dense) facts.MakeDense();
    std::map<ast::NodeID, Index> model;
    auto id = [](ast::NodeID file, ast::NodeID local) { return file << 24 | local; };
    // The steps write the values 0 to 13 in turn. Number 1 of file 2 gets 0, 2 and finally 13, and
    // number 1 of file 3 gets 3 and then 9, so 14 writes leave 11 entries. Writing 8999 after 9000
    // lands below a number already stored.
    const std::vector<ast::NodeID> steps = {id(2, 1),    id(2, 2),     id(2, 1),    id(3, 1),   id(2, 3),
                                            id(2, 9000), id(3, 70000), id(2, 8999), id(4, 0),   id(3, 1),
                                            id(2, 4095), id(2, 4096),  id(3, 2),    id(2, 1)};
    Index v = 0;
    for (ast::NodeID n : steps) {
      // A lookup before the write: absent first, the last value after.
      auto it = model.find(n);
      // Read before the write below, which may grow the array this points into.
      const Index* found = facts.Find(n);
      ASSERT_EQ(found != nullptr, it != model.end()) << n;
      if (found != nullptr) {
        EXPECT_EQ(*found, it->second);
      }
      facts[n] = v;
      model[n] = v++;
      EXPECT_EQ(facts.size(), model.size());
    }
    for (const auto& [n, want] : model) EXPECT_EQ(*facts.Find(n), want) << n;
    // Larger numbers in files 2 and 3 were written, and making room for them must not make the
    // skipped ones look present. File 5 has no entry at all.
    EXPECT_FALSE(facts.contains(id(2, 5)));
    EXPECT_FALSE(facts.contains(id(3, 3)));
    EXPECT_FALSE(facts.contains(id(5, 1)));
  }
}

// A file's writer agrees with the table's own writes: inside its arrays,
// past them, in another file, and after a write through the table grew and
// moved the arrays it had fetched.
TEST(NodeFacts, FileWriterAgreesWithTheTable) {
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "hashed");
    NodeFacts<Index> facts;
    if (dense) facts.MakeDense();
    std::map<ast::NodeID, Index> model;
    auto id = [](ast::NodeID file, ast::NodeID local) { return file << 24 | local; };
    // Stored before the writer exists, so the writer's first Set must replace this 1 with 10
    // without counting the entry again.
    facts[id(2, 5)] = 1;
    model[id(2, 5)] = 1;
    auto writer = facts.WriterFor(2, 100);
    Index v = 10;
    auto viaWriter = [&](ast::NodeID n) {
      // v rises after the model's write, so both sides store the same value and a misplaced write
      // shows up as a wrong number.
      writer.Set(n, v);
      model[n] = v++;
    };
    auto viaTable = [&](ast::NodeID n) {
      facts[n] = v;
      model[n] = v++;
    };
    viaWriter(id(2, 5));
    viaWriter(id(2, 100));
    viaWriter(id(2, 0));
    // The writer was made for file 2, so this write must still reach file 3's entries.
    viaWriter(id(3, 7));
    viaWriter(id(2, 150000));
    viaWriter(id(2, 99));
    // Grows file 2's storage behind the writer's back. The next Set, on number 6, would be lost if
    // it went to the arrays fetched earlier, and the second Set on 6 must not raise the count.
    viaTable(id(2, 4000000));
    viaWriter(id(2, 6));
    viaWriter(id(2, 6));
    viaTable(id(2, 7));
    // Eleven writes in all leave nine entries, since numbers 5 and 6 of file 2 were each written
    // twice.
    EXPECT_EQ(facts.size(), model.size());
    for (const auto& [n, want] : model) EXPECT_EQ(*facts.Find(n), want) << n;
    EXPECT_FALSE(facts.contains(id(2, 8)));
    EXPECT_FALSE(facts.contains(id(3, 5)));
  }
}

}  // namespace
}  // namespace ryn::transform
