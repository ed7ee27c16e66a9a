// Command-line flags of one command. A flag is written with one or two dashes;
// its value follows "=" in the same word or comes as the next word; a switch
// takes no value word but accepts "=true" or "=false". Parsing stops at the
// first word that is not a flag, or after a lone "--", which is dropped.
// Failures are written to the error stream followed by the command's usage
// line and returned, never ending the process.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"

namespace ryn::cmd {

class FlagSet {
 public:
  FlagSet(std::string name, std::FILE* err) : name_(std::move(name)), err_(err) {}

  // Registers a flag; the returned pointer stays valid as long as the set.
  std::string* String(const std::string& name, std::string value, std::string help);
  bool* Bool(const std::string& name, bool value, std::string help);

  // Prints the command's usage line; called after every parse failure and
  // for "-h" / "-help".
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses `args`; on failure the message and the usage are already written.
  // "-h" and "-help" (when not defined) fail with ErrHelp().
  support::Error Parse(const std::vector<std::string>& args);

  // The words left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  static const support::Error& ErrHelp();

 private:
  struct Flag {
    bool isBool = false;
    std::string text;
    bool on = false;
    std::string help;
  };

  support::Error Fail(std::string message);
  // One step of parsing: true when a flag was consumed; sets err_ on failure.
  bool ParseOne(support::Error& err);

  std::string name_;
  std::FILE* err_;
  std::function<void()> usage_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace ryn::cmd
