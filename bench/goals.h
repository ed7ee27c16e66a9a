// The goals a benchmark holds its figures to. Each goal line reads its
// figure beside its bound ("(at most 2.5)"); a figure past its bound is
// also listed on stderr as it is met and once more at the end, and the
// benchmark then exits non-zero, so a missed goal never passes silently.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ryn::bench {

class Goals {
 public:
  explicit Goals(const char* tool) : tool_(tool) {}

  // Whether `value` is at most `bound`; a miss is recorded under `what`.
  bool AtMost(const std::string& what, double value, double bound) { return check(what, value, bound, true); }
  // Whether `value` is at least `bound`.
  bool AtLeast(const std::string& what, double value, double bound) { return check(what, value, bound, false); }
  // A goal that is not a figure (a "yes" or "no"); `met` false records it.
  bool Holds(const std::string& what, bool met) {
    if (!met) miss(what + ": not met");
    return met;
  }

  // The exit status: 0 when every goal was met, 1 after listing the missed
  // ones.
  int Status() const {
    if (missed_.empty()) {
      std::printf("%s: every goal met\n", tool_);
      return 0;
    }
    std::fprintf(stderr, "%s: %zu goal%s missed:\n", tool_, missed_.size(), missed_.size() == 1 ? "" : "s");
    for (const std::string& m : missed_) std::fprintf(stderr, "  %s\n", m.c_str());
    return 1;
  }

 private:
  bool check(const std::string& what, double value, double bound, bool atMost) {
    bool met = atMost ? value <= bound : value >= bound;
    if (!met) {
      char text[64];
      std::snprintf(text, sizeof text, " %.2f (%s %g)", value, atMost ? "at most" : "at least", bound);
      miss(what + text);
    }
    return met;
  }
  void miss(const std::string& line) {
    std::fprintf(stderr, "%s: goal missed: %s\n", tool_, line.c_str());
    missed_.push_back(line);
  }

  const char* tool_;
  std::vector<std::string> missed_;
};

}  // namespace ryn::bench
