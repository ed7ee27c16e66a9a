// Runs the `ryn` binary on file-based cases and compares what it printed with
// the expectations stored beside each case.
//
// A case is a file "<name>.ryn" or a directory "<name>/" under the cases
// directory; a case that must fail is named "fail_...". Its commands are the
// lines "// RUN: ryn ..." of the .ryn file, or the lines "ryn ..." of the
// directory's file "RUN"; lines "// ENV: NAME=value" (or "ENV NAME=value" in
// RUN) set environment variables for every command of the case, and words
// NAME=value before "ryn" for that command alone. A line "FROM <dir>" in RUN
// runs the commands in a copy of that directory (relative to the case)
// instead, so that a package kept elsewhere in the tree can be tested. Each command
// runs in a fresh copy of the case (the .ryn file alone, or the directory),
// and its exit status, standard output, standard error and the files it
// created are recorded in "<name>.expected". The temporary directory's path
// is written as $WORK, and the figures of a timing line as N.
//
//   e2e_runner <ryn binary> <cases dir> <stdlib dir> [--update] [case name...]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Splits a command line at blanks; single quotes keep blanks and may be empty.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      quoted = inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) out.push_back(word);
  return out;
}

struct Case {
  std::string name;
  fs::path source;  // the .ryn file or the directory
  std::vector<std::string> commands;
  std::vector<std::string> env;
  fs::path from;  // the tree to copy instead of the case directory
};

Case LoadCase(const fs::path& source) {
  Case c;
  c.source = source;
  bool dir = fs::is_directory(source);
  c.name = dir ? source.filename().string() : source.stem().string();
  std::string spec = ReadAll(dir ? source / "RUN" : source);
  for (const std::string& raw : Lines(spec)) {
    std::string line = raw;
    if (!dir) {
      if (!line.starts_with("// ")) continue;
      line = line.substr(3);
      if (line.starts_with("RUN: ")) {
        c.commands.push_back(line.substr(5));
      } else if (line.starts_with("ENV: ")) {
        c.env.push_back(line.substr(5));
      }
      continue;
    }
    if (line.starts_with("ENV ")) {
      c.env.push_back(line.substr(4));
    } else if (line.starts_with("FROM ")) {
      c.from = fs::weakly_canonical(source / line.substr(5));
    } else if (!line.empty() && !line.starts_with("#")) {
      c.commands.push_back(line);
    }
  }
  return c;
}

std::set<std::string> ListFiles(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The figures of a timing line change from run to run: each becomes N.
std::string MaskTimings(std::string text) {
  for (const std::string key : {"compile_ns=", "run_ns="}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      size_t digits = at + key.size(), end = digits;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end > digits) text.replace(digits, end - digits, "N");
    }
  }
  return text;
}

// Whether a command runs a program, the only thing the engine (RYN_ENGINE)
// changes: `ryn run` and `ryn test`.
bool RunsAProgram(const std::string& command) {
  std::vector<std::string> words = Words(command);
  size_t at = 0;
  while (at < words.size() && words[at] != "ryn" && words[at].find('=') != std::string::npos) ++at;
  return at + 1 < words.size() && words[at] == "ryn" && (words[at + 1] == "run" || words[at + 1] == "test");
}

// The expected report of each command, cut from the expectations at the
// command lines; empty when they do not hold every command in order.
std::vector<std::string> ExpectedReports(const std::string& want, const std::vector<std::string>& commands) {
  std::vector<size_t> starts;
  size_t from = 0;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string header = "$ " + commands[i] + "\n";
    size_t at = i == 0 ? (want.starts_with(header) ? 0 : std::string::npos) : want.find("\n" + header, from);
    if (at == std::string::npos) return {};
    if (i > 0) ++at;
    starts.push_back(at);
    from = at + header.size();
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : want.size();
    out.push_back(want.substr(starts[i], end - starts[i]));
  }
  return out;
}

// Runs one command in `work` and describes what happened.
std::string RunCommand(const std::string& ryn, const std::string& stdlib, const Case& c,
                       const std::string& command, const fs::path& scratch) {
  fs::path work = scratch / "work";
  fs::remove_all(work);
  fs::create_directories(work);
  if (!c.from.empty()) {
    fs::copy(c.from, work, fs::copy_options::recursive);
  } else if (fs::is_directory(c.source)) {
    fs::copy(c.source, work, fs::copy_options::recursive);
    fs::remove(work / "RUN");
  } else {
    fs::copy_file(c.source, work / c.source.filename());
  }
  std::set<std::string> before = ListFiles(work);

  // Leading NAME=value words set variables for this command alone.
  std::vector<std::string> words = Words(command);
  std::vector<std::string> commandEnv;
  while (!words.empty() && words[0] != "ryn" && words[0].find('=') != std::string::npos) {
    commandEnv.push_back(words[0]);
    words.erase(words.begin());
  }
  if (words.empty() || words[0] != "ryn") return "$ " + command + "\n[not a ryn command]\n";
  words[0] = ryn;
  fs::path outPath = scratch / "stdout", errPath = scratch / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(127);
    for (const char* v : {"NO_COLOR", "RYN_FORCE_COLOR", "CLICOLOR_FORCE", "TERM",
                          "RYN_PACKAGES", "RYN_PACKAGES_PATH", "XDG_DATA_HOME", "XDG_DATA_DIRS",
                          "XDG_STATE_HOME", "XDG_CACHE_HOME", "RYN_TRACE_WAT"}) {
      unsetenv(v);
    }
    setenv("HOME", scratch.c_str(), 1);
    setenv("RYN_STDLIB_PATH", stdlib.c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0:malloc_context_size=10:handle_sigill=1", 1);
    std::vector<std::string> env = c.env;
    env.insert(env.end(), commandEnv.begin(), commandEnv.end());
    for (const std::string& kv : env) {
      size_t eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::string report = "$ " + command + "\n[status " + std::to_string(code) + "]\n";
  auto section = [&](const char* title, std::string text) {
    if (text.empty()) return;
    text = ReplaceAll(text, work.string(), "$WORK");
    text = ReplaceAll(text, scratch.string(), "$WORK/..");
    text = MaskTimings(text);
    report += std::string("--- ") + title + "\n" + text;
    if (text.back() != '\n') report += "\n[no newline]\n";
  };
  section("stdout", ReadAll(outPath));
  section("stderr", ReadAll(errPath));
  std::string created;
  for (const std::string& f : ListFiles(work)) {
    if (!before.contains(f)) created += f + " (" + std::to_string(fs::file_size(work / f)) + " bytes)\n";
  }
  section("files", created);
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: e2e_runner <ryn> <cases dir> <stdlib dir> [--update] [case...]\n";
    return 2;
  }
  std::string ryn = fs::absolute(argv[1]).string();
  fs::path casesDir = argv[2];
  std::string stdlib = fs::absolute(argv[3]).string();
  bool update = false;
  std::set<std::string> only;
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--update") {
      update = true;
    } else {
      only.insert(arg);
    }
  }

  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(casesDir)) {
    const fs::path& p = entry.path();
    if (entry.is_directory() || p.extension() == ".ryn") sources.push_back(p);
  }
  std::sort(sources.begin(), sources.end());

  char tmpl[] = "/tmp/ryn-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  fs::path scratch = fs::canonical(tmpl);

  int failures = 0, ran = 0;
  for (const fs::path& source : sources) {
    Case c = LoadCase(source);
    if (!only.empty() && !only.contains(c.name)) continue;
    if (c.commands.empty()) {
      std::cerr << "FAIL " << c.name << ": no commands\n";
      ++failures;
      continue;
    }
    ++ran;
    fs::path expectedPath = casesDir / (c.name + ".expected");
    std::string want = !update && fs::exists(expectedPath) ? ReadAll(expectedPath) : "";
    // Under the compiled engine only the commands that run a program can
    // differ from the interpreter's, whose test of the case compares the
    // others: their reports are taken from the expectations.
    std::vector<std::string> reports;
    if (const char* engine = std::getenv("RYN_ENGINE"); engine && std::string(engine) == "compiled") {
      reports = ExpectedReports(want, c.commands);
    }
    std::string got;
    for (size_t i = 0; i < c.commands.size(); ++i) {
      if (!got.empty()) got += "\n";
      const std::string& command = c.commands[i];
      got += reports.empty() || RunsAProgram(command) ? RunCommand(ryn, stdlib, c, command, scratch) : reports[i];
    }
    if (update) {
      WriteAll(expectedPath, got);
      continue;
    }
    if (got != want) {
      ++failures;
      std::cerr << "FAIL " << c.name << "\n--- want\n" << want << "--- got\n" << got << "\n";
    }
  }
  // A command that left the engine to ryn's choice may have started a job
  // that compiles its module into the cache below the scratch directory,
  // and that may still be adding files there; once the directory is gone
  // it can add none.
  std::error_code ignored;
  for (int i = 0; i < 10 && fs::exists(scratch, ignored); i++) fs::remove_all(scratch, ignored);
  if (ran == 0 && !only.empty()) {
    std::cerr << "no such case\n";
    return 2;
  }
  std::cerr << ran << " cases, " << failures << " failed" << (update ? " (updated)" : "") << "\n";
  return failures == 0 ? 0 : 1;
}
