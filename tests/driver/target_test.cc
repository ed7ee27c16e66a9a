#include "driver/target.h"

#include <gtest/gtest.h>

#include "driver/program.h"

namespace ryn::driver {
namespace {

TEST(Target, KnownNames) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "wasm", "wasm32"},           {"wasm", "wasm", "wasm32"},
      {"x86-64-linux", "linux", "x86-64"}, {"arm64-linux", "linux", "arm64"},
      {"risc-v-64-linux", "linux", "risc-v-64"}, {"x86-64", "none", "x86-64"},
      {"arm32", "none", "arm32"},
  };
  for (auto [name, os, arch] : cases) {
    auto got = ResolveTarget(name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(got->OS, os);
    EXPECT_EQ(got->Arch, arch);
  }
}

// Each target with a code generator names the record registered for it; the
// others have none, so the commands refuse them before compiling.
TEST(Target, BackendsAreRegisteredUnderTheirOwnNames) {
  for (const char* name : {"wasm", "x86-64-linux", "arm64-linux"}) {
    auto got = ResolveTarget(name);
    ASSERT_TRUE(got.ok() && got->Backend != nullptr) << name;
    EXPECT_EQ(got->Backend->Name, name);
    // A linux target's object is linked and executed; wasm's module runs in
    // process. Every back end checks its own lowering.
    EXPECT_EQ(&StepsOf(*got->Backend), got->OS == "linux" ? &kExecutableSteps : &kModuleSteps) << name;
    EXPECT_NE(got->Backend->Check, nullptr) << name;
    EXPECT_EQ(&BackendForArch(got->Arch), got->Backend) << name;
  }
  for (const char* name : {"x86-64", "arm32-linux", "risc-v-64"}) {
    auto got = ResolveTarget(name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(got->Backend, nullptr) << name;
  }
  EXPECT_EQ(BackendForArch("risc-v-64").Name, "wasm");
}

TEST(Target, UnknownNameListsEveryKnownName) {
  auto got = ResolveTarget("WASM");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "unsupported target \"WASM\" (known: wasm, x86-64-linux, arm64-linux, x86-32-linux, "
            "arm32-linux, risc-v-64-linux, x86-64, x86-32, arm64, arm32, risc-v-64)");
}

}  // namespace
}  // namespace ryn::driver
