// Running the outside tools that judge generated code (objdump, readelf, the
// C compiler); ../../tools.h finds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace ryn::generator::x64::testing {


// Runs the command; its output, or the error text followed by the output.
inline std::string Run(const std::vector<std::string>& argv, bool* ok = nullptr) {
  std::string out;
  support::Error err = support::RunCombined(argv, out);
  if (ok) *ok = !err;
  return err ? err.Text() + "\n" + out : out;
}

// Whether the tool output holds the text.
inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A test with a private scratch directory, removed when the test ends.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = support::TempDir::Make();
    ASSERT_TRUE(made.ok());
    dir_ = std::make_unique<support::TempDir>(std::move(*made));
  }
  std::string Path(const std::string& name) { return dir_->Path() + "/" + name; }

  std::unique_ptr<support::TempDir> dir_;
};

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace ryn::generator::x64::testing
