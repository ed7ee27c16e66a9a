/*
 * Checks the lookup structures that the transform passes share: scopes with their parent chain,
 * the node map keyed by file and node number, the predeclared type scopes, the closure records and
 * the notes that point at declarations. Symbols, scopes and syntax nodes come from arenas and are
 * compared by address, so a test can tell two entries of the same name apart. Types are compared
 * by their index in a pool, where interning an equal type again yields the same index. The node
 * map tests give nodes their IDs by hand, while the note tests let the context number a small
 * tree.
 */
#include "transform/symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transform/context.h"
#include "transform/intern/format.h"

namespace ryn::transform {
namespace {

using intern::PrimKind;

TEST(Scopes, DefineLookupAndMethods) {
  Arena arena;
  Scope* parent = NewScope(arena, nullptr);
  Scope* child = NewScope(arena, parent);
  // Both symbols carry the same name, so the address alone shows which definition a lookup
  // returned.
  Symbol* first = arena.New<Symbol>(Symbol{.Name = "x", .Kind = SymbolKind::SymGlobal});
  Symbol* second = arena.New<Symbol>(Symbol{.Name = "x", .Kind = SymbolKind::SymLocal});
  EXPECT_TRUE(parent->Define("x", first));
  EXPECT_FALSE(parent->Define("x", second));
  EXPECT_EQ(parent->LookupLocal("x"), first);
  EXPECT_EQ(child->LookupLocal("x"), nullptr);
  EXPECT_EQ(child->Lookup("x"), first);
  // A name bound in the parent does not block the child from binding it; the nearer binding then
  // hides the farther one.
  EXPECT_TRUE(child->Define("x", second));
  EXPECT_EQ(child->Lookup("x"), second);
  EXPECT_EQ(child->Lookup("y"), nullptr);

  ast::Arena nodes;
  auto* m1 = nodes.New<ast::ValueDecl>();
  auto* m2 = nodes.New<ast::ValueDecl>();
  child->DefineMethod("len", m1);
  // Adding the same declaration again leaves the list as it is, while a different declaration of
  // that name is appended in order.
  child->DefineMethod("len", m1);
  child->DefineMethod("len", m2);
  EXPECT_EQ(child->Methods.at("len"), (std::vector<ast::ValueDecl*>{m1, m2}));
  // A scope that lists no method has no table: it finds nothing.
  EXPECT_TRUE(parent->Methods.find("len") == parent->Methods.end());
  EXPECT_TRUE(parent->Methods.begin() == parent->Methods.end());
  EXPECT_TRUE(child->Methods.find("size") == child->Methods.end());
}

// A scope keeps its first few names in place and the rest in a table: at
// every count the names read back, the first definition of a name wins, a
// nearer scope hides a farther one, and names that share a length or a
// first letter are told apart. A symbol bound under another name than its
// own (an import alias) is found under that name only.
TEST(Scopes, NamesReadBackAtEveryCount) {
  const std::vector<std::string> names = {"a",  "b",   "ab",   "ac",   "ba",  "abc",  "abd", "x1",
                                          "x2", "xyz", "long_name", "long_nama", "q"};
  // The bound is inclusive, so the runs go from an empty scope to one holding all 13 names.
  for (size_t count = 0; count <= names.size(); count++) {
    for (bool reserved : {false, true}) {
      Arena arena;
      Scope* outer = NewScope(arena, nullptr);
      Scope* middle = NewScope(arena, outer);  // binds nothing
      Scope* scope = NewScope(arena, middle);
      Symbol* hidden = arena.New<Symbol>(Symbol{.Name = "ab"});
      Symbol* far = arena.New<Symbol>(Symbol{.Name = "far"});
      outer->Define("ab", hidden);
      outer->Define("far", far);
      // Reserving room ahead must change no result, so each count runs with and without it.
      if (reserved) scope->Reserve(count);
      std::vector<Symbol*> symbols;
      for (size_t i = 0; i < count; i++) {
        symbols.push_back(arena.New<Symbol>(Symbol{.Name = names[i]}));
        ASSERT_TRUE(scope->Define(names[i], symbols[i])) << count << " " << i;
        Symbol* again = arena.New<Symbol>(Symbol{.Name = names[i]});
        EXPECT_FALSE(scope->Define(names[i], again)) << count << " " << i;
      }
      EXPECT_EQ(scope->size(), count);
      for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(scope->LookupLocal(names[i]), symbols[i]) << count << " " << names[i];
        EXPECT_EQ(scope->Lookup(names[i]), symbols[i]) << count << " " << names[i];
      }
      // "ab" is names[2], so it is bound in the scope itself from count 3 on; below that the
      // lookup passes the empty middle scope and reaches outer.
      EXPECT_EQ(scope->Lookup("ab"), count > 2 ? symbols[2] : hidden) << count;
      EXPECT_EQ(scope->Lookup("far"), far);
      EXPECT_EQ(scope->LookupLocal("far"), nullptr);
      // "abe" has the length and the first two letters of "abc" and "abd", so a match must compare
      // the whole name.
      EXPECT_EQ(scope->Lookup("abe"), nullptr);
      EXPECT_EQ(scope->Lookup(""), nullptr);
      std::vector<std::string> seen;
      scope->ForEachSymbol([&](std::string_view name, Symbol* symbol) {
        EXPECT_EQ(name, symbol->Name);
        seen.emplace_back(name);
      });
      // The visiting order is not part of what is checked, so both lists are sorted before they
      // are compared.
      std::sort(seen.begin(), seen.end());
      std::vector<std::string> want(names.begin(), names.begin() + static_cast<ptrdiff_t>(count));
      std::sort(want.begin(), want.end());
      EXPECT_EQ(seen, want) << count;

      // The alias is one entry more than was reserved, so the scope must also grow past its
      // reservation. The names bound earlier are read again below in case growing lost one.
      Symbol* aliased = arena.New<Symbol>(Symbol{.Name = "original"});
      EXPECT_TRUE(scope->Define("alias", aliased));
      EXPECT_EQ(scope->LookupLocal("alias"), aliased);
      EXPECT_EQ(scope->Lookup("original"), nullptr);
      for (size_t i = 0; i < count; i++) EXPECT_EQ(scope->LookupLocal(names[i]), symbols[i]) << count;
      size_t visited = 0;
      scope->ForEachSymbol([&](std::string_view name, Symbol* symbol) {
        // Holds both ways: the alias comes with the aliased symbol, and no other name does.
        EXPECT_EQ(name == "alias", symbol == aliased);
        visited++;
      });
      EXPECT_EQ(visited, count + 1);
      EXPECT_EQ(scope->size(), count + 1);
    }
  }
}

// Entries live in per-file arrays by node number; a node made without a
// number is kept by address and stays found once the context numbers it.
TEST(NodeMap, NumberedUnnumberedAndLaterNumbered) {
  ast::Arena nodes;
  Arena arena;
  Scope* a = NewScope(arena, nullptr);
  Scope* b = NewScope(arena, nullptr);
  auto* inFileOne = nodes.New<ast::Ident>();
  auto* inFileTwo = nodes.New<ast::Ident>();
  auto* late = nodes.New<ast::Ident>();
  // The file number sits above the low 24 bits and the node number within them. Both nodes are
  // number 5, so only the file part keeps their entries apart.
  inFileOne->Identity.ID = (ast::NodeID{1} << 24) | 5;
  inFileTwo->Identity.ID = (ast::NodeID{2} << 24) | 5;

  NodeMap<Scope> map;
  map.Set(inFileOne, a);
  map[inFileTwo] = b;
  map.Set(late, b);
  EXPECT_EQ(map.Get(inFileOne), a);
  EXPECT_EQ(map.Get(inFileTwo), b);
  EXPECT_EQ(map.Get(late), b);
  EXPECT_EQ(map.size(), 3u);

  // The entry was stored while the node had no number, so slot 9000 of file 1 holds nothing yet
  // and the lookup has to fall back to the address.
  late->Identity.ID = (ast::NodeID{1} << 24) | 9000;
  EXPECT_EQ(map.Get(late), b);
  auto it = map.find(late);
  ASSERT_NE(it, map.end());
  EXPECT_EQ(it->second, b);
  map[late] = a;  // moves the entry to the node's slot
  EXPECT_EQ(map.Get(late), a);
  // Still 3: the entry stored by address must not be counted a second time once it has a slot.
  EXPECT_EQ(map.size(), 3u);

  // Setting null removes the entry, so contains and find no longer see it and the size drops from
  // 3 to 2.
  map.Set(inFileOne, nullptr);
  EXPECT_FALSE(map.contains(inFileOne));
  EXPECT_EQ(map.find(inFileOne), map.end());
  auto* other = nodes.New<ast::Ident>();
  // Nothing was set for file 3, so this lookup must cope with a file that has no slots.
  other->Identity.ID = (ast::NodeID{3} << 24) | 1;
  EXPECT_EQ(map.Get(other), nullptr);
  EXPECT_EQ(map.size(), 2u);
}

// Slots refer to a list of values: many distinct values in a long run,
// values set again after others, and entries replaced or removed all read
// back as set.
TEST(NodeMap, ManyValuesAndReplacedEntriesReadBack) {
  ast::Arena nodes;
  Arena arena;
  std::vector<Scope*> scopes;
  for (int i = 0; i < 300; i++) scopes.push_back(NewScope(arena, nullptr));
  std::vector<ast::Ident*> idents;
  for (uint32_t i = 0; i < 5000; i++) {
    auto* id = nodes.New<ast::Ident>();
    // The step of 7 leaves unused numbers between the nodes; the highest is 4999 * 7 + 1 = 34994,
    // well within the low 24 bits.
    id->Identity.ID = (ast::NodeID{1} << 24) | (i * 7 + 1);
    idents.push_back(id);
  }
  NodeMap<Scope> map;
  // Each fifth entry, from i = 4, is to be removed; the others get a scattered scope. For i = 20
  // the index is (400 + 6) % 300 = 106.
  auto want = [&](size_t i) { return i % 5 == 4 ? nullptr : scopes[(i * i + i / 3) % scopes.size()]; };
  // Gives every node a value first, so the pass after it replaces or removes existing entries and
  // does not merely fill empty ones.
  for (size_t i = 0; i < idents.size(); i++) map.Set(idents[i], scopes[i % scopes.size()]);
  for (size_t i = 0; i < idents.size(); i++) map[idents[i]] = want(i);
  size_t count = 0;
  for (size_t i = 0; i < idents.size(); i++) {
    ASSERT_EQ(map.Get(idents[i]), want(i)) << i;
    count += want(i) != nullptr;
  }
  // 1000 of the 5000 entries were set to null, which leaves 4000.
  EXPECT_EQ(map.size(), count);
  // The index operator has so far been used for writing; reading through it must yield the stored
  // pointer too.
  Scope* read = map[idents[3]];
  EXPECT_EQ(read, want(3));
}

// The last file's slots are remembered: lookups that alternate between
// files, files added while one is remembered (moving the list of files), and
// a map moved elsewhere all read back as set, and the map moved from is
// empty.
TEST(NodeMap, FilesAddedAlternatedAndMoved) {
  ast::Arena nodes;
  Arena arena;
  constexpr int kFiles = 20;
  std::vector<Scope*> scopes;
  std::vector<ast::Ident*> idents;
  for (int f = 0; f < kFiles; f++) {
    scopes.push_back(NewScope(arena, nullptr));
    auto* id = nodes.New<ast::Ident>();
    // The node number is 3 in every file, so a lookup that used the slots of the wrong file would
    // return another file's scope.
    id->Identity.ID = (ast::NodeID(f) << 24) | 3;
    idents.push_back(id);
  }
  NodeMap<Scope> map;
  for (int f = 0; f < kFiles; f++) {
    map.Set(idents[f], scopes[f]);
    // Going back to file 0 after each new file makes the lookups alternate and shows that the
    // earlier entries survived the addition.
    ASSERT_EQ(map.Get(idents[0]), scopes[0]) << f;
    ASSERT_EQ(map.Get(idents[f]), scopes[f]) << f;
  }
  for (int f = kFiles - 1; f >= 0; f--) ASSERT_EQ(map.Get(idents[f]), scopes[f]) << f;
  NodeMap<Scope> moved(std::move(map));
  for (int f = 0; f < kFiles; f++) ASSERT_EQ(moved.Get(idents[f]), scopes[f]) << f;
  EXPECT_EQ(map.Get(idents[kFiles - 1]), nullptr);  // NOLINT(bugprone-use-after-move)
  // Assigns into the map that was just emptied by the move, which must leave it fit for reuse.
  map = std::move(moved);
  EXPECT_EQ(map.Get(idents[1]), scopes[1]);
  EXPECT_EQ(moved.Get(idents[1]), nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(Scopes, BuiltinScopeHoldsThePrimitiveNames) {
  Arena arena;
  intern::Pool pool;
  Scope* scope = NewBuiltinScope(arena, pool);
  EXPECT_EQ(scope->Parent, nullptr);
  EXPECT_EQ(scope->size(), 17u);
  // `void` is no plain name of the language here, although the C namespace in the next test does
  // hold it.
  EXPECT_EQ(scope->Lookup("void"), nullptr);
  Symbol* uw = scope->Lookup("uw");
  ASSERT_NE(uw, nullptr);
  EXPECT_EQ(uw->Kind, SymbolKind::SymBuiltinType);
  EXPECT_EQ(intern::Format(pool, uw->Value), "uw");
  EXPECT_EQ(scope->Lookup("error")->Value, pool.Intern(intern::PrimitiveType{PrimKind::Error, ""}));
  // The interning order is that of the table: i8 first.
  EXPECT_EQ(scope->Lookup("i8")->Value, 1u);
}

// `long` is 32 bits wide on wasm32 and 64 on the other architectures, while `long_long` stays at
// 64 on both that are tried.
TEST(Scopes, CNamespaceFollowsTheArchitecture) {
  struct Case {
    const char* arch;
    const char* name;
    PrimKind kind;
  };
  const Case cases[] = {
      {"wasm32", "size_t", PrimKind::U32},  {"x86-64", "size_t", PrimKind::U64},
      {"wasm32", "long", PrimKind::I32},    {"arm64", "long", PrimKind::I64},
      {"wasm32", "long_long", PrimKind::I64}, {"x86-64", "long_long", PrimKind::I64},
      {"wasm32", "char", PrimKind::I8},     {"wasm32", "void", PrimKind::Void},
  };
  for (const Case& c : cases) {
    Arena arena;
    intern::Pool pool;
    // The system is the same in every case, so a difference in kind can come from the architecture
    // alone.
    Scope* scope = NewCNamespace(arena, pool, TargetInfo{"linux", c.arch});
    EXPECT_EQ(scope->size(), 20u);
    Symbol* symbol = scope->Lookup(c.name);
    ASSERT_NE(symbol, nullptr) << c.name;
    auto* prim = pool.GetIf<intern::PrimitiveType>(symbol->Value);
    ASSERT_NE(prim, nullptr);
    EXPECT_EQ(prim->Kind, c.kind) << c.arch << " " << c.name;
    EXPECT_EQ(prim->CName, c.name);
    // A C type is an entry of its own, apart from the plain primitive.
    EXPECT_NE(symbol->Value, pool.Intern(intern::PrimitiveType{c.kind, ""}));
  }
}

TEST(Closures, CapturesAndOwners) {
  ast::Arena nodes;
  auto ctx = NewContext(nodes.New<ast::File>(), nullptr);
  auto* arrow = nodes.New<ast::ArrowExpr>();
  EXPECT_EQ(ctx->Closure(arrow), nullptr);
  ClosureInfo* info = ctx->RecordClosure(arrow);
  EXPECT_EQ(info->Arrow, arrow);
  // Recording the same arrow again returns the existing record, so captures already added to it
  // are kept.
  EXPECT_EQ(ctx->RecordClosure(arrow), info);
  EXPECT_EQ(ctx->Closure(arrow), info);

  EXPECT_TRUE(info->AddCapture("n", nullptr, nullptr, token::Span{1, 2}));
  // The refused repeat must not touch the stored capture either: its span is still {1, 2} below.
  EXPECT_FALSE(info->AddCapture("n", nullptr, nullptr, token::Span{7, 8}));
  EXPECT_TRUE(info->AddCapture("m", nullptr, nullptr, token::Span{3, 4}));
  ASSERT_EQ(info->Captures.size(), 2u);
  EXPECT_EQ(info->Captures[0].Span, (token::Span{1, 2}));
  EXPECT_EQ(info->Captures[1].Name, "m");

  // Past a few captures the names are indexed (a template captures one per
  // hole): repeats are still refused, across the switch and after a copy.
  ClosureInfo many;
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 40; i++) {
      std::string name = "h" + std::to_string(i);
      EXPECT_EQ(many.AddCapture(name, nullptr, nullptr, token::Span{}), round == 0) << name;
    }
  }
  ClosureInfo copy = many;
  // Shortens the list without going through AddCapture. The name h39 must count as free again, so
  // a name index may not be trusted over the list itself.
  copy.Captures.pop_back();
  EXPECT_TRUE(copy.AddCapture("h39", nullptr, nullptr, token::Span{}));
  EXPECT_FALSE(copy.AddCapture("h0", nullptr, nullptr, token::Span{}));
  ASSERT_EQ(many.Captures.size(), 40u);
  EXPECT_EQ(many.Captures[17].Name, "h17");

  auto* owner = nodes.New<ast::ValueDecl>();
  auto* later = nodes.New<ast::ValueDecl>();
  ctx->SetClosureOwner(arrow, owner);
  // The first owner stays; a later call does not replace it.
  ctx->SetClosureOwner(arrow, later);
  EXPECT_EQ(info->Owner, owner);
  ctx->SetClosureOwner(nodes.New<ast::ArrowExpr>(), owner);  // no record: nothing happens
  // Neither asking for a closure nor setting an owner for an unrecorded arrow creates a record.
  EXPECT_EQ(ctx->Closures.size(), 1u);
}

// Builds a file with one struct, Point, whose fields differ on purpose: x has a name span of its
// own and y has just the span of the whole field. The declaration hangs in the file before the
// nodes are numbered, and the interned struct type names it as its origin, which is the link the
// notes follow.
class NotesTest : public ::testing::Test {
 protected:
  NotesTest() : file_(nodes_.New<ast::File>()), ctx_(NewContext(file_, nullptr)) {
    ctx_->FilePaths[file_] = "shapes.ryn";
    point_ = nodes_.New<ast::ValueDecl>();
    point_->Name = "Point";
    point_->NameSpan = {4, 9};
    auto* body = nodes_.New<ast::StructExpr>();
    auto* x = nodes_.New<ast::Field>();
    x->Name = "x";
    x->NameSpan = {14, 15};
    x->Span = {14, 20};
    auto* y = nodes_.New<ast::Field>();
    y->Name = "y";
    y->Span = {22, 28};
    body->Fields = {x, y};
    point_->Value = body;
    file_->Decls.push_back(point_);
    ctx_->EnsureNodeIDs();
    struct_ = ctx_->Pool.Intern(intern::StructType{{intern::OriginMode::Nominal, point_}, {}});
  }

  // The order of these members matters: file_ is made from nodes_, and ctx_ from file_, so each
  // must be declared after what it uses.
  ast::Arena nodes_;
  ast::File* file_;
  std::unique_ptr<Context> ctx_;
  ast::ValueDecl* point_;
  Index struct_ = 0;
};

TEST_F(NotesTest, TypeDeclNoteLooksThroughPointers) {
  Index ptr = ctx_->Pool.Intern(intern::PointerType{struct_, true});
  Index ptr_ptr = ctx_->Pool.Intern(intern::PointerType{ptr, false});
  // Two pointers have to be peeled off before the struct type and its declaration are reached.
  auto note = TypeDeclNote(ctx_.get(), ptr_ptr, "type defined here");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->Span, (token::Span{4, 9}));
  EXPECT_EQ(note->File, file_);
  EXPECT_EQ(note->Message, "type defined here");

  Index i32 = ctx_->Pool.Intern(intern::PrimitiveType{PrimKind::I32, ""});
  // A primitive has no declaration, index 0 gives no note, and without a context the type cannot
  // be looked up; each yields no note.
  EXPECT_FALSE(TypeDeclNote(ctx_.get(), i32, "x").has_value());
  EXPECT_FALSE(TypeDeclNote(ctx_.get(), 0, "x").has_value());
  EXPECT_FALSE(TypeDeclNote(nullptr, struct_, "x").has_value());
}

TEST_F(NotesTest, FieldAndBindingNotes) {
  const intern::OriginKey origin{intern::OriginMode::Nominal, point_};
  // The place falls back in steps: the field's name, then the whole field as for y, and for the
  // unknown z the name of the type at {4, 9}.
  EXPECT_EQ(FieldDeclNote(ctx_.get(), origin, "x", "m")->Span, (token::Span{14, 15}));
  EXPECT_EQ(FieldDeclNote(ctx_.get(), origin, "y", "m")->Span, (token::Span{22, 28}));
  EXPECT_EQ(FieldDeclNote(ctx_.get(), origin, "z", "m")->Span, (token::Span{4, 9}));
  EXPECT_FALSE(FieldDeclNote(ctx_.get(), intern::OriginKey{}, "x", "m").has_value());

  auto* param = nodes_.New<ast::Param>();
  param->Span = {30, 38};
  // Without a name span the note covers the whole parameter; once one is set, the narrower span is
  // used.
  EXPECT_EQ(BindingNote(ctx_.get(), param, "m")->Span, (token::Span{30, 38}));
  param->NameSpan = {30, 31};
  EXPECT_EQ(BindingNote(ctx_.get(), param, "m")->Span, (token::Span{30, 31}));
  EXPECT_EQ(BindingNote(ctx_.get(), point_, "m")->File, file_);
  EXPECT_FALSE(BindingNote(ctx_.get(), nodes_.New<ast::Ident>(), "m").has_value());
  EXPECT_FALSE(BindingNote(ctx_.get(), nullptr, "m").has_value());

  auto* unnamed = nodes_.New<ast::ValueDecl>();
  // There is no wider span to fall back to here: a declaration without a name span gives no note.
  EXPECT_FALSE(DeclNameNote(ctx_.get(), unnamed, "m").has_value());
  // Unlike TypeDeclNote, this one still makes a note without a context, but with no file in it.
  EXPECT_EQ(DeclNameNote(nullptr, point_, "m")->File, nullptr);
}

}  // namespace
}  // namespace ryn::transform
