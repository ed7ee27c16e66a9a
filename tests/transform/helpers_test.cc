/*
 * Checks the helpers that later stages use to ask about error sets, Optional and Result types,
 * imported names, type names, C enum values and range values. No source is parsed: a shared
 * fixture builds small trees by hand in an arena, registers files with a context and interns types
 * in the context's pool. Each test sets up the declarations it needs, calls the helpers directly
 * and compares the results. Tests that depend on error numbering must have node identities
 * assigned before they ask for the error table.
 */
#include "transform/helpers.h"

#include <gtest/gtest.h>

namespace ryn::transform {
namespace {

using intern::PrimKind;

// Each test gets a fresh arena, entry file and context. Declarations are attached to a file as
// they are made, so the order of the calls in a test is the order of the declarations in that
// file.
class HelpersTest : public ::testing::Test {
 protected:
  HelpersTest() : entry_(nodes_.New<ast::File>()), ctx_(NewContext(entry_, nullptr)) {
    ctx_->FilePaths[entry_] = "main.ryn";
  }

  // A file needs both steps: the list makes the context know it, and the path is what tests
  // compare through fileIDFromPath.
  ast::File* AddFile(const std::string& path) {
    ast::File* f = nodes_.New<ast::File>();
    ctx_->Files.push_back(f);
    ctx_->FilePaths[f] = path;
    return f;
  }

  // An error set with the members and message literals given ("" for a
  // member without a literal).
  ast::ValueDecl* ErrorSet(ast::File* file, std::string name, const std::vector<std::string>& members,
                           const std::vector<std::string>& messages, bool single = false) {
    auto* expr = nodes_.New<ast::ErrorExpr>();
    for (const std::string& m : members) {
      auto* v = nodes_.New<ast::Variant>();
      v->Name = m;
      expr->Members.push_back(v);
    }
    for (const std::string& text : messages) {
      auto* lit = nodes_.New<ast::StringLit>();
      lit->Value = text;
      // Literals are matched to members by position, so a shorter list leaves the last members
      // without a message.
      expr->Messages.push_back(lit);
    }
    expr->Single = single;
    return Value(file, std::move(name), expr);
  }

  ast::ValueDecl* Value(ast::File* file, std::string name, ast::Expr* value) {
    auto* d = nodes_.New<ast::ValueDecl>();
    d->Name = std::move(name);
    d->Value = value;
    file->Decls.push_back(d);
    return d;
  }

  // Interning equal contents gives the same Index, so a test may compare types with plain equality
  // and may call this repeatedly for one kind.
  Index Prim(PrimKind kind) { return ctx_->Pool.Intern(intern::PrimitiveType{kind, ""}); }
  // The type has an empty variant list and is tied to its declaration alone. An error set and an
  // ordinary enum get the same shape here, so a helper can tell them apart only through the
  // declaration.
  Index Nominal(ast::ValueDecl* decl) {
    return ctx_->Pool.Intern(intern::EnumType{{intern::OriginMode::Nominal, decl}, {}});
  }

  // The member order matters: the entry file is allocated from the arena and the context is built
  // on the entry file. Destruction runs the other way, so the context goes before the nodes it
  // points to.
  ast::Arena nodes_;
  ast::File* entry_;
  std::unique_ptr<Context> ctx_;
};

TEST_F(HelpersTest, ErrorTableNumbersSetsByIdentity) {
  ast::File* second = AddFile("io.ryn");
  // Declared in the second file but numbered first: its file's identities
  // are smaller.
  ast::ValueDecl* late = ErrorSet(entry_, "ParseErr", {"Bad", "Eof"}, {"bad input"});
  ast::ValueDecl* early = ErrorSet(second, "IoErr", {"Closed", "Full"}, {"closed", "full"});
  // A declaration that is not an error set must add no rows, which the count of four messages
  // below confirms.
  Value(entry_, "notAnError", nodes_.New<ast::IntLit>());
  ctx_->EnsureNodeIDs();
  // Identities follow the file ids derived from the paths. The test works out which set comes
  // first instead of assuming it, so it does not depend on how those ids are computed.
  ASSERT_EQ(late->NodeID() < early->NodeID(), fileIDFromPath("main.ryn") < fileIDFromPath("io.ryn"));
  ast::ValueDecl* first = late->NodeID() < early->NodeID() ? late : early;
  ast::ValueDecl* other = first == late ? early : late;

  const ErrorTable& table = ctx_->ErrorTable();
  // A second call returns the same object, so the reference stays usable through the rest of the
  // test.
  EXPECT_EQ(&ctx_->ErrorTable(), &table);
  EXPECT_EQ(table.Base.at(first), 0);
  // Both sets have two members, so the second one starts at 2 whichever set was numbered first.
  EXPECT_EQ(table.Base.at(other), 2);
  EXPECT_TRUE(table.IsError.contains(late));
  ASSERT_EQ(table.Messages.size(), 4u);
  // The second member has no literal but still takes a slot, filled with an empty string. Without
  // it the slots of the following set would shift away from their tags.
  std::vector<std::string> late_messages = {"bad input", ""};
  std::vector<std::string> early_messages = {"closed", "full"};
  EXPECT_EQ(std::vector<std::string>(table.Messages.begin() + table.Base.at(late),
                                     table.Messages.begin() + table.Base.at(late) + 2),
            late_messages);
  EXPECT_EQ(std::vector<std::string>(table.Messages.begin() + table.Base.at(early),
                                     table.Messages.begin() + table.Base.at(early) + 2),
            early_messages);

  // A tag is the set's base plus the member's position: "Full" is the second member, hence base +
  // 1.
  EXPECT_EQ(ErrorMemberTag(*ctx_, early, "Full"), table.Base.at(early) + 1);
  EXPECT_EQ(ErrorMemberTag(*ctx_, early, "Nope"), std::nullopt);
  // An empty member name finds nothing in an ordinary set; the next test shows that it does in a
  // set marked Single.
  EXPECT_EQ(ErrorMemberTag(*ctx_, early, ""), std::nullopt);
  EXPECT_EQ(ErrorBase(*ctx_, Nominal(late)), table.Base.at(late));
  // The open error type belongs to no particular set and therefore has no base.
  EXPECT_EQ(ErrorBase(*ctx_, Prim(PrimKind::Error)), std::nullopt);
}

TEST_F(HelpersTest, ErrorMemberTagGoesThroughTheDeclaration) {
  // Two files each declare an error set named Err: the tag follows the
  // declaration a reference resolved to, not the first set of that name.
  ast::File* other = AddFile("other.ryn");
  ast::ValueDecl* mine = ErrorSet(entry_, "Err", {"A", "B"}, {});
  ast::ValueDecl* theirs = ErrorSet(other, "Err", {"B"}, {"only"}, true);
  ctx_->EnsureNodeIDs();
  const ErrorTable& table = ctx_->ErrorTable();
  // The same member name sits at position 1 in one set and position 0 in the other, so a lookup by
  // set name alone would give a wrong tag for one of them.
  EXPECT_EQ(ErrorMemberTag(*ctx_, mine, "B"), table.Base.at(mine) + 1);
  EXPECT_EQ(ErrorMemberTag(*ctx_, theirs, "B"), table.Base.at(theirs));
  // In a Single set the empty name stands for the one member, so it gives the same tag as "B".
  EXPECT_EQ(ErrorMemberTag(*ctx_, theirs, ""), table.Base.at(theirs));
  EXPECT_EQ(ErrorMemberTag(*ctx_, nullptr, "B"), std::nullopt);
}

TEST_F(HelpersTest, ErrorTypes) {
  ast::ValueDecl* set = ErrorSet(entry_, "E", {"A"}, {});
  auto* plain_enum = nodes_.New<ast::EnumExpr>();
  ast::ValueDecl* color = Value(entry_, "Color", plain_enum);
  EXPECT_TRUE(IsErrorish(*ctx_, Prim(PrimKind::Error)));
  EXPECT_TRUE(IsOpenError(*ctx_, Prim(PrimKind::Error)));
  EXPECT_TRUE(IsConcreteErrorType(*ctx_, Nominal(set)));
  EXPECT_EQ(errorDeclOf(*ctx_, Nominal(set)), set);
  // Color differs from the error set only in its declaration's value, an EnumExpr where the set
  // has an ErrorExpr.
  EXPECT_FALSE(IsErrorish(*ctx_, Nominal(color)));
  EXPECT_FALSE(IsErrorish(*ctx_, Prim(PrimKind::I32)));
}

TEST_F(HelpersTest, OptionalAndResultPayloads) {
  ast::ValueDecl* result = Value(entry_, "Result", nodes_.New<ast::ArrowExpr>());
  ast::ValueDecl* optional = Value(entry_, "Optional", nodes_.New<ast::ArrowExpr>());
  // The helpers recognize Result and Optional by declaration, so these two must be set before any
  // of the checks.
  ctx_->WellKnown.Result = result;
  ctx_->WellKnown.Optional = optional;
  Index u8 = Prim(PrimKind::U8);
  Index err = Nominal(ErrorSet(entry_, "E", {"A"}, {}));
  // The type arguments list the error first, while the variants list Ok first. Using different
  // types for the two makes a mix-up of the orders visible.
  intern::EnumType res{{intern::OriginMode::Instance, nullptr, result, ctx_->Pool.SeqIntern({err, u8}), 0},
                       {{"Ok", {u8}}, {"Err", {err}}}};
  Index res_index = ctx_->Pool.Intern(res);
  EXPECT_EQ(SuccessPayload(ctx_.get(), res_index), u8);
  EXPECT_EQ(FailurePayload(ctx_.get(), res_index), err);
  EXPECT_TRUE(IsWellKnownResult(ctx_->WellKnown, &ctx_->Pool, res_index));
  EXPECT_FALSE(IsWellKnownResult(ctx_->WellKnown, nullptr, res_index));
  EXPECT_TRUE(IsSuccessVariant(ctx_->WellKnown, res, 0));
  EXPECT_FALSE(IsSuccessVariant(ctx_->WellKnown, res, 1));

  Index opt = ctx_->Pool.Intern(intern::EnumType{
      {intern::OriginMode::Instance, nullptr, optional, ctx_->Pool.SeqIntern({u8}), 0}, {{"Some", {u8}}, {"None", {}}}});
  EXPECT_EQ(SuccessPayload(ctx_.get(), opt), u8);
  // Index 0 means that there is no such type: None carries no payload, so an optional has a
  // success payload but no failure payload.
  EXPECT_EQ(FailurePayload(ctx_.get(), opt), 0u);
  EXPECT_FALSE(IsWellKnownResult(ctx_->WellKnown, &ctx_->Pool, opt));

  // Naming the Result declaration as origin is not enough; a nominal struct has no success
  // payload.
  Index point = ctx_->Pool.Intern(intern::StructType{{intern::OriginMode::Nominal, result}, {}});
  EXPECT_EQ(SuccessPayload(ctx_.get(), point), 0u);
  EXPECT_EQ(FailurePayload(ctx_.get(), 0), 0u);
  // A null context is accepted and answers 0, as does type 0 above.
  EXPECT_EQ(SuccessPayload(nullptr, res_index), 0u);
}

TEST_F(HelpersTest, ImportedNamesFollowChainsSixteenHopsDeep) {
  // entry imports f0, f0 imports f1, ... f17 declares `target`.
  std::vector<ast::File*> chain;
  for (int i = 0; i <= 17; i++) chain.push_back(AddFile("f" + std::to_string(i) + ".ryn"));
  std::vector<ast::ImportDecl*> imports;
  // Import i points to file i and is placed in the file before it, the entry file for i = 0.
  // Following the chain from import i therefore takes 17 - i further hops to reach the
  // declaration.
  for (int i = 0; i <= 17; i++) {
    auto* imp = nodes_.New<ast::ImportDecl>();
    imp->Bindings.push_back(ast::ImportBinding{{}, "target", ""});
    ctx_->Imports[imp] = chain[i];
    imports.push_back(imp);
    (i == 0 ? entry_ : chain[i - 1])->Decls.push_back(imp);
  }
  ast::ValueDecl* target = Value(chain[17], "target", nodes_.New<ast::IntLit>());
  // From the import of f1, the declaration lies 16 hops beyond f1.
  EXPECT_EQ(ResolveImportedValueDecl(*ctx_, imports[1], "target", 0), target);
  // From the import of f0, it lies 17 hops beyond f0.
  EXPECT_EQ(ResolveImportedValueDecl(*ctx_, imports[0], "target", 0), nullptr);
  EXPECT_EQ(ResolveImportedValueDecl(*ctx_, imports[17], "other", 0), nullptr);
  // This import has no entry in the context's import table, so there is no file to look in.
  EXPECT_EQ(ResolveImportedValueDecl(*ctx_, nodes_.New<ast::ImportDecl>(), "target", 0), nullptr);
}

TEST_F(HelpersTest, ImportedNamesThroughAPackageExportList) {
  ast::File* barrel = AddFile("@io/io.ryn");
  ast::File* impl = AddFile("@io/writer.ryn");
  ast::File* elsewhere = AddFile("@fmt/fmt.ryn");
  // The barrel and the implementation share a package, and that is the only link between them: the
  // barrel has neither an import nor a declaration of the name.
  ctx_->FilePackage[barrel] = FilePackageRef{nullptr, "@io", "0.0.1"};
  ctx_->FilePackage[impl] = FilePackageRef{nullptr, "@io", "0.0.1"};
  ctx_->FilePackage[elsewhere] = FilePackageRef{nullptr, "@fmt", "0.0.1"};
  auto* list = nodes_.New<ast::ExportListDecl>();
  list->Names.push_back(ast::ExportName{{}, "Writer"});
  barrel->Decls.push_back(list);
  // This one matches by name and is exported, but it belongs to another package, so the export
  // list of @io must not lead to it.
  ast::ValueDecl* hidden = Value(elsewhere, "Writer", nodes_.New<ast::IntLit>());
  hidden->Exported = true;
  // The unexported declaration comes before the exported one in the same file, so a search that
  // stopped at the first matching name would return the wrong node.
  ast::ValueDecl* unexported = Value(impl, "Writer", nodes_.New<ast::IntLit>());
  ast::ValueDecl* writer = Value(impl, "Writer", nodes_.New<ast::IntLit>());
  writer->Exported = true;
  (void)unexported;
  auto* imp = nodes_.New<ast::ImportDecl>();
  ctx_->Imports[imp] = barrel;
  EXPECT_EQ(ResolveImportedValueDecl(*ctx_, imp, "Writer", 0), writer);
  EXPECT_EQ(ResolveImportedValueDecl(*ctx_, imp, "Reader", 0), nullptr);
}

TEST_F(HelpersTest, TypeSourceNames) {
  auto* buf = Value(entry_, "Buf", nodes_.New<ast::StructExpr>());
  auto* vec = Value(entry_, "Vec", nodes_.New<ast::ArrowExpr>());
  auto* shape = Value(entry_, "Shape", nodes_.New<ast::InterfaceExpr>());
  Index u8 = Prim(PrimKind::U8);
  Index buf_type = ctx_->Pool.Intern(intern::StructType{{intern::OriginMode::Nominal, buf}, {}});
  Index vec_u8 = ctx_->Pool.Intern(
      intern::StructType{{intern::OriginMode::Instance, nullptr, vec, ctx_->Pool.SeqIntern({u8}), 0}, {}});
  Index shape_instance =
      ctx_->Pool.Intern(intern::InterfaceType{{intern::OriginMode::Instance, nullptr, shape, 0, 0}, {}});
  struct Case {
    Index type;
    std::string want;
  };
  // Pointers are dropped and an instance is named by its declaration without arguments, so a
  // pointer to Vec of u8 gives "Vec". An array pointer keeps its prefix and names its element, but
  // is empty if the element has no name, as with the tuple. An interface instance has no name
  // although a nominal interface does, and a primitive goes by its kind, not by the C spelling
  // stored with it.
  const Case cases[] = {
      {0, ""},
      {u8, "u8"},
      {ctx_->Pool.Intern(intern::ArrayPointerType{u8, true}), "[*con]u8"},
      {ctx_->Pool.Intern(intern::ArrayPointerType{buf_type, false}), "[*mut]Buf"},
      {ctx_->Pool.Intern(intern::PointerType{vec_u8, false}), "Vec"},
      {ctx_->Pool.Intern(intern::CPointerType{buf_type}), "Buf"},
      {ctx_->Pool.Intern(intern::ArrayPointerType{ctx_->Pool.Intern(intern::TupleType{}), true}), ""},
      {shape_instance, ""},
      {ctx_->Pool.Intern(intern::InterfaceType{{intern::OriginMode::Nominal, shape}, {}}), "Shape"},
      {ctx_->Pool.Intern(intern::PrimitiveType{PrimKind::U64, "size_t"}), "u64"},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeSourceName(ctx_->Pool, c.type), c.want) << c.want;
  // The two functions differ on an empty element name: the first still returns the prefix, the
  // second returns an empty string.
  EXPECT_EQ(ArrayPointerKey(false, ""), "[*mut]");
  EXPECT_EQ(arrayPointerKey(false, ""), "");
}

TEST_F(HelpersTest, ReceiverPatternNames) {
  auto ident = [&](std::string name) {
    auto* i = nodes_.New<ast::Ident>();
    i->Name = std::move(name);
    return i;
  };
  auto* param = nodes_.New<ast::Param>();
  param->Type = ident("Point");
  EXPECT_EQ(RecvPatternName(param), "Point");
  auto* pointer = nodes_.New<ast::PointerType>();
  auto* call = nodes_.New<ast::CallExpr>();
  call->Callee = ident("Vec");
  pointer->Element = call;
  param->Type = pointer;
  // One pointer is looked through and then the callee of the call is taken, so a pointer to a Vec
  // call gives "Vec".
  EXPECT_EQ(RecvPatternName(param), "Vec");
  auto* twice = nodes_.New<ast::PointerType>();
  twice->Element = pointer;
  param->Type = twice;
  // Only a single pointer level is looked through; a pointer to a pointer has no pattern name.
  EXPECT_EQ(RecvPatternName(param), "");
  EXPECT_EQ(RecvPatternName(nullptr), "");
}

TEST_F(HelpersTest, CEnumValuesCountFromExplicitOnes) {
  auto* decl = nodes_.New<ast::CEnumDecl>();
  auto variant = [&](std::string name, ast::Expr* value) {
    auto* v = nodes_.New<ast::CEnumVariant>();
    v->Name = std::move(name);
    v->Value = value;
    decl->Variants.push_back(v);
  };
  auto lit = [&](std::string text) {
    auto* l = nodes_.New<ast::IntLit>();
    l->Value = std::move(text);
    return l;
  };
  auto* minus_one = nodes_.New<ast::UnaryExpr>();
  minus_one->Op = token::Kind::Minus;
  minus_one->Operand = lit("1");
  auto* not_a_value = nodes_.New<ast::Ident>();
  variant("A", nullptr);
  variant("B", lit("10"));
  variant("C", nullptr);
  variant("D", minus_one);
  variant("E", nullptr);
  variant("F", lit("0x10"));
  variant("G", not_a_value);
  // A variant without a value is one more than the one before it, starting at 0: C follows 10 with
  // 11 and E follows -1 with 0. Hexadecimal text is read as such, making F 16. G has an expression
  // that is not a literal and is counted on like a missing value, to 17.
  EXPECT_EQ(CEnumValues(decl), (std::map<std::string, int64_t>{
                                   {"A", 0}, {"B", 10}, {"C", 11}, {"D", -1}, {"E", 0}, {"F", 16}, {"G", 17}}));
}

TEST_F(HelpersTest, RangeBounds) {
  auto* range = Value(entry_, "Range", nodes_.New<ast::StructExpr>());
  Index i64 = Prim(PrimKind::I64);
  Index boolean = Prim(PrimKind::Bool);
  Index type = ctx_->Pool.Intern(intern::StructType{
      {intern::OriginMode::Nominal, range}, {{"start", true, i64}, {"end", true, i64}, {"inclusive", true, boolean}}});
  // Fields are given by position: start, end, inclusive. The list may be shorter than the type's
  // three fields, which the cases below use.
  auto value = [&](std::vector<Index> fields) {
    return ctx_->Pool.Intern(intern::StructValue{type, ctx_->Pool.SeqIntern(fields)});
  };
  Index one = ctx_->Pool.Intern(intern::IntValue{i64, "1"});
  Index five = ctx_->Pool.Intern(intern::IntValue{i64, "5"});
  Index yes = ctx_->Pool.Intern(intern::BoolValue{true});
  Index no = ctx_->Pool.Intern(intern::BoolValue{false});

  auto bounds = RangeValueBounds(ctx_->Pool, range, value({one, five, yes}));
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->Low, 1);
  // High is exclusive, so the inclusive range from 1 to 5 ends at 6. With the flag false or left
  // out it stays 5.
  EXPECT_EQ(bounds->High, 6);
  EXPECT_EQ(RangeValueBounds(ctx_->Pool, range, value({one, five, no}))->High, 5);
  EXPECT_EQ(RangeValueBounds(ctx_->Pool, range, value({one, five}))->High, 5);
  // Without the declaration, the field names decide.
  EXPECT_EQ(RangeValueBounds(ctx_->Pool, nullptr, value({one, five}))->Low, 1);
  auto* other = Value(entry_, "Other", nodes_.New<ast::StructExpr>());
  // When a declaration is passed, the value's type must come from it; matching field names do not
  // help.
  EXPECT_FALSE(RangeValueBounds(ctx_->Pool, other, value({one, five})).has_value());
  EXPECT_FALSE(RangeValueBounds(ctx_->Pool, range, value({one})).has_value());
  // The end is a boolean here, and both bounds have to be integers.
  EXPECT_FALSE(RangeValueBounds(ctx_->Pool, range, value({one, yes})).has_value());
  EXPECT_FALSE(RangeValueBounds(ctx_->Pool, range, 0).has_value());
  // Neither index 0 nor a plain integer is a struct value, so there are no bounds to read.
  EXPECT_FALSE(RangeValueBounds(ctx_->Pool, range, one).has_value());
}

}  // namespace
}  // namespace ryn::transform
