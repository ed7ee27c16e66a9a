#include "harness.h"

#include "../../tools.h"
#include "../../runtime/harness.h"
#include "driver/run.h"

namespace ryn::generator::wasm::testing {

namespace rt = runtime::testing;

namespace {

// wasm2wat writes the locals of one type as one group when it reads a
// module whose text grouped them; one declaration per local either way.
std::string withoutLocalGrouping(const std::string& text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t open = text.find("(local ", at);
    if (open == std::string::npos) break;
    size_t close = text.find(')', open);
    out += text.substr(at, open - at);
    std::string types = text.substr(open + 7, close - open - 7);
    size_t pos = 0;
    while (pos < types.size()) {
      size_t space = types.find(' ', pos);
      if (space == std::string::npos) space = types.size();
      out += "(local " + types.substr(pos, space - pos) + ")";
      pos = space + 1;
    }
    at = close + 1;
  }
  return out + text.substr(at);
}

}  // namespace

void Check(const Program& program, const Expect& want) {
  Generated generated = Generate(program);
  ASSERT_TRUE(generated.Failures.empty()) << generated.Failures.front().Message;
  CheckModule(generated.Module.Binary(), generated.Module.WAT(), Generate(program).Module.Binary(), want);
}

void CheckModule(const std::string& binary, const std::string& text, const std::string& again_,
                 const Expect& want) {
  EXPECT_EQ(again_, binary) << "two builds differ";

  // 1. In process.
  std::string err;
  auto sink = runtime::OutputStream::Callback([&](std::string_view t) { err += t; });
  driver::Captured run = driver::RunWasmCaptured(binary, "prog", sink);
  EXPECT_EQ(run.Status, want.status) << text;
  EXPECT_EQ(err, want.stderrText);
  EXPECT_EQ(run.Output, want.stdoutText);

  RYN_NEED_TOOLS("wasm-validate", "wat2wasm", "wasm2wat", "node");
  rt::TempDir dir;
  std::string ours = dir.Join("ours.wasm");
  rt::WriteFile(ours, binary);
  std::string wat = dir.Join("text.wat");
  rt::WriteFile(wat, text);
  std::string again = dir.Join("again.wasm");

  // 2. The binary validates.
  rt::ProcessResult valid = rt::RunProcess({"wasm-validate", ours});
  EXPECT_EQ(valid.status, 0) << valid.err;
  // 3. The text assembles into a module that validates.
  rt::ProcessResult assembled = rt::RunProcess({"wat2wasm", wat, "-o", again});
  ASSERT_EQ(assembled.status, 0) << assembled.err << text;
  EXPECT_EQ(rt::RunProcess({"wasm-validate", again}).status, 0);
  // 4. It runs under node's WASI with the same outcome. The module
  // assembled from the text is the same module (5), so node, the slowest
  // of these tools to start, runs it once.
  rt::ProcessResult node =
      rt::RunProcess({"node", "--no-warnings", std::string(RYN_WASM_TESTDATA) + "/host.mjs", ours});
  EXPECT_EQ(node.status, want.status) << node.err;
  EXPECT_EQ(node.err, want.stderrText);
  EXPECT_EQ(node.out, want.stdoutText);
  // 5. The same module either way.
  rt::ProcessResult a = rt::RunProcess({"wasm2wat", ours});
  rt::ProcessResult b = rt::RunProcess({"wasm2wat", again});
  EXPECT_EQ(withoutLocalGrouping(a.out), withoutLocalGrouping(b.out));
}

}  // namespace ryn::generator::wasm::testing
