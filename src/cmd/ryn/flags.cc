/*
 * Keeps a command's flags as heap records in a map and fills them in while consuming words from
 * the front of rest_. Registration hands out pointers into those records, through which the
 * command reads its values after Parse. Parse repeats ParseOne until it returns false, which means
 * either that the flags have ended or that one failed; only the error tells the two apart.
 */
#include "cmd/ryn/flags.h"

#include <fmt/format.h>

#include "support/quote.h"

namespace ryn::cmd {

std::string* FlagSet::String(const std::string& name, std::string value, std::string help) {
  auto flag = std::make_unique<Flag>();
  flag->text = std::move(value);
  flag->help = std::move(help);
  std::string* out = &flag->text;
  // The record is on the heap, so `out` survives this move and later insertions. A name must be
  // registered once per set: a second registration destroys the first record and leaves its
  // pointer dangling.
  flags_[name] = std::move(flag);
  return out;
}

bool* FlagSet::Bool(const std::string& name, bool value, std::string help) {
  auto flag = std::make_unique<Flag>();
  flag->isBool = true;
  flag->on = value;
  flag->help = std::move(help);
  bool* out = &flag->on;
  flags_[name] = std::move(flag);
  return out;
}

const support::Error& FlagSet::ErrHelp() {
  static const support::Error err = support::Error::New("flag: help requested");
  return err;
}

support::Error FlagSet::Fail(std::string message) {
  fmt::print(err_, "{}\n", message);
  if (usage_) usage_();
  return support::Error::New(std::move(message));
}

namespace {

// The switch values that mean on or off; anything else is a parse error.
bool ParseBoolText(const std::string& text, bool& value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return value = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return value = false, true;
  }
  return false;
}

}  // namespace

bool FlagSet::ParseOne(support::Error& err) {
  if (rest_.empty()) return false;
  const std::string word = rest_.front();
  // A lone "-" is an ordinary word and stays in rest_.
  if (word.size() < 2 || word[0] != '-') return false;
  size_t dashes = 1;
  if (word[1] == '-') {
    dashes = 2;
    if (word.size() == 2) {
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = word.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + word);
    return false;
  }
  rest_.erase(rest_.begin());
  bool hasValue = false;
  std::string value;
  // Only the first "=" splits, so "--passes=a=b" gives the value "a=b", and "--passes=" gives an
  // empty value rather than taking the next word.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the lookup failed, so a command may define its own "h" or "help".
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      err = ErrHelp();
      return false;
    }
    err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = *it->second;
  if (flag.isBool) {
    if (hasValue) {
      if (!ParseBoolText(value, flag.on)) {
        err = Fail("invalid boolean value " + support::Quote(value) + " for -" + name +
                   ": parse error");
        return false;
      }
    } else {
      flag.on = true;
    }
    return true;
  }
  // The next word is taken whatever it looks like: "--mode --os" sets mode to "--os".
  if (!hasValue && !rest_.empty()) {
    hasValue = true;
    value = rest_.front();
    rest_.erase(rest_.begin());
  }
  if (!hasValue) {
    err = Fail("flag needs an argument: -" + name);
    return false;
  }
  flag.text = value;
  return true;
}

support::Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_ = args;
  support::Error err;
  while (ParseOne(err)) {
  }
  return err;
}

}  // namespace ryn::cmd
