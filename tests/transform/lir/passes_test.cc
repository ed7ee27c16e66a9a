#include "transform/lir/passes/passes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ryn::transform::lir::passes {
namespace {

// Each test pass appends its name to the trace and rewrites the constant
// that the function returns, so order and copying both show.
std::vector<std::string> trace;

Const* returnedConst(Fn& fn) { return fn.Body->Stmts[0]->As<Return>()->Value->As<Const>(); }

void addOne(Env&, Fn& fn) {
  trace.push_back("add-one:" + fn.Name);
  returnedConst(fn)->Value += 1;
}
void doubleIt(Env&, Fn& fn) {
  trace.push_back("double:" + fn.Name);
  returnedConst(fn)->Value *= 2;
}
void replaceBody(Env& env, Fn& fn) {
  Arena& arena = env.Nodes;
  trace.push_back("replace:" + fn.Name);
  auto* ret = arena.New<Return>();
  ret->Value = arena.New<Const>();
  fn.Body = arena.New<Block>();
  fn.Body->Stmts = {ret};
}

constexpr Pass kTestTable[] = {
    {"add-one", addOne},
    {"double", doubleIt},
    {"add-one", addOne},
    {"replace", replaceBody},
};

// A module of two functions returning constants 3 and 5, and an adapter,
// which has no body.
struct TwoFunctions {
  Arena arena;
  Fn f, g;
  Module program;

  TwoFunctions() {
    for (auto [fn, name, value] : {std::tuple{&f, "f", 3}, std::tuple{&g, "g", 5}}) {
      fn->Name = name;
      auto* c = arena.New<Const>();
      c->Value = static_cast<Index>(value);
      auto* ret = arena.New<Return>();
      ret->Value = c;
      fn->Body = arena.New<Block>();
      fn->Body->Stmts = {ret};
    }
    program.Functions = {{.Id = 0, .Name = "f", .Body = &f},
                         {.Id = 1, .Name = "g", .Body = &g},
                         {.Id = 2, .Name = "f$adapter", .Kind = FunctionKind::Adapter, .Wraps = "f"}};
  }
};

Index returned(const Module& m, size_t i) {
  return m.Functions[i].Body->Body->Stmts[0]->As<Return>()->Value->As<Const>()->Value;
}

// Enabled passes run in table order, a repeated name each time it appears,
// on copies: the input functions keep their bodies.
TEST(LirPassesTest, RunsEnabledPassesInTableOrderOnCopies) {
  TwoFunctions in;
  intern::Pool pool;
  trace.clear();
  auto out = passes::Run(in.program, pool, {{"add-one", true}, {"double", true}, {"replace", false}}, kTestTable);
  EXPECT_EQ(trace, (std::vector<std::string>{"add-one:f", "add-one:g", "double:f", "double:g", "add-one:f",
                                             "add-one:g"}));
  EXPECT_EQ(out->Applied, (std::vector<std::string_view>{"add-one", "double"}));
  EXPECT_EQ(returned(out->Program, 0), 9u);  // (3 + 1) * 2 + 1
  EXPECT_EQ(returned(out->Program, 1), 13u);
  EXPECT_EQ(returned(in.program, 0), 3u);
  EXPECT_EQ(returned(in.program, 1), 5u);
  EXPECT_NE(out->Program.Functions[0].Body, &in.f);
  EXPECT_EQ(out->Program.Functions[2].Body, nullptr);
  EXPECT_EQ(out->Program.Functions[2].Wraps, "f");
}

// With no pass on, the copies print as the originals; a pass may replace
// a body, and the module then names the new one.
TEST(LirPassesTest, CopiesAndReplacedBodies) {
  TwoFunctions in;
  intern::Pool pool;
  trace.clear();
  auto same = passes::Run(in.program, pool, {}, kTestTable);
  EXPECT_TRUE(trace.empty());
  EXPECT_TRUE(same->Applied.empty());
  EXPECT_EQ(PrintFn(*same->Program.Functions[0].Body), PrintFn(in.f));

  auto replaced = passes::Run(in.program, pool, {{"replace", true}}, kTestTable);
  EXPECT_EQ(returned(replaced->Program, 0), 0u);
  EXPECT_EQ(returned(in.program, 0), 3u);
}

// Bodies handed over are rewritten where they are: the result is that of the
// copies, and no node is copied (the nodes made are counted).
TEST(LirPassesTest, HandedOverBodiesAreRewrittenWithoutCopies) {
  TwoFunctions copied, handed;
  intern::Pool pool;
  std::map<std::string, bool> on = {{"add-one", true}, {"double", true}};
  auto fromCopies = passes::Run(copied.program, pool, on, kTestTable);
  auto inPlace = passes::Run(handed.program, pool, on, kTestTable, {}, Bodies::HandedOver);
  EXPECT_EQ(fromCopies->Nodes.Size(), 6u);
  EXPECT_EQ(inPlace->Nodes.Size(), 0u);
  EXPECT_EQ(inPlace->Program.Functions[0].Body->Body, handed.f.Body);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(PrintFn(*inPlace->Program.Functions[i].Body), PrintFn(*fromCopies->Program.Functions[i].Body));
  }
  EXPECT_EQ(returned(inPlace->Program, 0), 9u);
}

// A program handed over whole is rewritten where it is, and its tables move
// into the result: the places of a large program's syntax nodes come to tens
// of megabytes, and the program is not read again.
TEST(LirPassesTest, HandedOverProgramMovesItsTables) {
  TwoFunctions handed;
  handed.program.Places[7].Ranges.assign(1000, {1, 2});
  handed.program.Spans[42] = token::Span{3, 4};
  const auto* ranges = handed.program.Places[7].Ranges.data();
  intern::Pool pool;
  auto out = passes::Run(std::move(handed.program), pool, {{"double", true}}, kTestTable);
  EXPECT_EQ(out->Nodes.Size(), 0u);
  EXPECT_EQ(out->Program.Places[7].Ranges.data(), ranges);
  EXPECT_EQ(out->Program.Spans.size(), 1u);
  EXPECT_EQ(out->Program.Functions[0].Body->Body, handed.f.Body);
  EXPECT_EQ(returned(out->Program, 0), 6u);
  EXPECT_TRUE(handed.program.Functions.empty());
  EXPECT_TRUE(handed.program.Places.empty());
}

// A program pass sees every copy before the function stage starts.
void traceProgram(Optimised& copies, intern::Pool&) {
  for (const Fn& fn : copies.Bodies) trace.push_back("whole:" + fn.Name);
}
constexpr ProgramPass kTestPrograms[] = {{"whole", traceProgram}};

TEST(LirPassesTest, ProgramPassesRunFirst) {
  TwoFunctions in;
  intern::Pool pool;
  trace.clear();
  auto out = passes::Run(in.program, pool, {{"double", true}, {"whole", true}}, kTestTable, kTestPrograms);
  EXPECT_EQ(trace, (std::vector<std::string>{"whole:f", "whole:g", "double:f", "double:g"}));
  EXPECT_EQ(out->Applied, (std::vector<std::string_view>{"whole", "double"}));
}

TEST(LirPassesTest, AnyEnabledReadsTheTableNames) {
  EXPECT_TRUE(AnyEnabled({{"double", true}}, kTestTable));
  EXPECT_TRUE(AnyEnabled({{"whole", true}}, kTestTable, kTestPrograms));
  EXPECT_FALSE(AnyEnabled({{"double", false}, {"other", true}}, kTestTable, kTestPrograms));
  EXPECT_FALSE(AnyEnabled({}, kTestTable));
}

}  // namespace
}  // namespace ryn::transform::lir::passes
