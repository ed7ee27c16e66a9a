/*
 * Turns the text of the mode, pass and extension flags into one CodegenOptions. ParseOptions reads
 * the mode first, because ParsePasses needs it to choose the set it starts from. Passes and
 * extensions then take the same path: a map is filled with defaults, and ApplyTerms splits the
 * text at commas and changes the map through the callbacks it is given. Both constant tables
 * supply the accepted names, the defaults and the lists shown in error messages. Failures come
 * back as errors, except in PassOn, which stops the program on a name outside the pass table.
 */
#include "generator/options.h"

#include <array>
#include <utility>
#include <vector>

#include "support/fatal.h"
#include "support/quote.h"

namespace ryn::generator {

namespace {

// A row added here is at once accepted by --passes and listed in its messages; with true in the
// last column it also joins the set release mode starts from.
constexpr PassInfo kPasses[] = {
    {"inline", PassStage::Program, true},
    {"lir-pattern", PassStage::Function, true},
    {"copy-elide", PassStage::Function, true},
    {"bce", PassStage::Function, true},
    {"unroll", PassStage::Function, true},
    {"lir-simplify", PassStage::Function, true},
    {"regplace", PassStage::Selection, true},
    {"isa-rewrite", PassStage::Machine, true},
    {"schedule", PassStage::Machine, true},
    {"prefetch", PassStage::Machine, true},
    {"simd", PassStage::Selection, true},
    // Reorders a region's statements; off in release mode too, since it
    // only pays off where selection's order stalls.
    {"lir-schedule", PassStage::Function, false},
};

// The bool is the state an extension has before any term is applied. The count in the type must
// follow the rows, since a larger one would add entries with an empty name.
constexpr std::array<std::pair<std::string_view, bool>, 6> knownExtensions = {{
    {"avx2", true},
    {"avx", true},
    {"popcnt", true},
    {"bmi1", false},
    {"bmi2", false},
    {"avx512f", false},
}};

// The lookup is not repeated on its own results, so each list must be complete: avx512f names avx
// as well as avx2.
std::vector<std::string_view> impliedExtensions(std::string_view name) {
  if (name == "avx2") return {"avx"};
  if (name == "avx512f") return {"avx2", "avx"};
  if (name == "bmi2") return {"bmi1"};
  return {};
}

// The result is a view into `text`, so it lives no longer than the text does; blank text gives an
// empty view.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

// Empty pieces are kept, so "a,,b" gives three pieces and an empty text gives one. ApplyTerms
// relies on this to report a stray or trailing comma.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string knownExtensionNames() {
  std::string out;
  for (const auto& [name, on] : knownExtensions) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Applies "+name"/"-name" terms; `what` is "pass" or "extension".
template <typename IsKnown, typename Set, typename OnPlus>
support::Error ApplyTerms(std::string_view spec, std::string_view what, const std::string& known,
                          IsKnown isKnown, Set set, OnPlus onPlus) {
  // Terms apply from left to right and a later one wins: "+bce,-bce" leaves bce off. The first bad
  // term ends the loop with the earlier ones already applied, so callers drop their map on an
  // error.
  for (std::string_view piece : SplitCommas(spec)) {
    std::string_view term = Trim(piece);
    std::string kind(what);
    if (term.empty()) {
      return support::Error::New("empty " + kind + " term in " + support::Quote(spec));
    }
    // A lone sign fails here too, having no name after it. Spaces between sign and name are not
    // trimmed, so "+ bce" passes this test and is then unknown as " bce".
    if (term.size() < 2 || (term[0] != '+' && term[0] != '-')) {
      return support::Error::New(kind + " " + support::Quote(term) +
                                 " must start with + or -; known: " + known);
    }
    std::string_view name = term.substr(1);
    if (!isKnown(name)) {
      return support::Error::New("unknown " + kind + " " + support::Quote(name) + "; known: " + known);
    }
    set(name, term[0] == '+');
    if (term[0] == '+') onPlus(name);
  }
  return {};
}

}  // namespace

std::span<const PassInfo> PassTable() { return kPasses; }

const PassInfo* FindPass(std::string_view name) {
  for (const PassInfo& pass : kPasses) {
    if (pass.Name == name) return &pass;
  }
  return nullptr;
}

bool PassOn(const PassSet& passes, std::string_view name) {
  // A stage asks by a name of the table alone, so a misspelt name stops
  // here instead of reading as a pass never switched on.
  if (FindPass(name) == nullptr) support::Fatal("options", "no pass named " + std::string(name) + " in the pass table");
  // The map's keys are std::string and its default ordering does not compare with a string_view,
  // hence the copy.
  auto it = passes.find(std::string(name));
  return it != passes.end() && it->second;
}

std::string knownPassNames() {
  std::string out;
  for (const auto& pass : kPasses) {
    if (!out.empty()) out += ", ";
    out += pass.Name;
  }
  return out;
}

support::Result<Mode> ParseMode(std::string_view text) {
  std::string_view mode = Trim(text);
  if (mode.empty() || mode == "debug") return kDebug;
  if (mode == "release") return kRelease;
  return support::Error::New("unknown mode " + support::Quote(text) + "; want debug or release");
}

// For example, release mode with "-bce,+lir-schedule" starts from the release rows, stores false
// for bce and adds lir-schedule. In debug mode the map holds only the names the terms mention.
support::Result<PassSet> ParsePasses(Mode mode, std::string_view spec) {
  PassSet passes;
  if (mode == kRelease) {
    for (const auto& pass : kPasses) {
      if (pass.Release) passes[std::string(pass.Name)] = true;
    }
  }
  // Blank text has to return before ApplyTerms, which would see one empty piece and report it as
  // an empty term.
  if (Trim(spec).empty()) return passes;
  auto isKnown = [](std::string_view name) { return FindPass(name) != nullptr; };
  auto set = [&](std::string_view name, bool on) { passes[std::string(name)] = on; };
  if (auto err = ApplyTerms(spec, "pass", knownPassNames(), isKnown, set, [](std::string_view) {})) {
    return err;
  }
  return passes;
}

support::Result<ExtensionSet> ParseExtensions(std::string_view spec) {
  ExtensionSet extensions;
  // Each known extension gets an entry, on or off, unlike the pass set, where a default of off is
  // simply absent.
  for (const auto& [name, on] : knownExtensions) extensions[std::string(name)] = on;
  if (Trim(spec).empty()) return extensions;
  auto known = [](std::string_view name) {
    for (const auto& [known, on] : knownExtensions) {
      if (known == name) return true;
    }
    return false;
  };
  auto set = [&](std::string_view name, bool on) { extensions[std::string(name)] = on; };
  // Runs after the named extension is set and overrides earlier terms: "-avx,+avx2" ends with avx
  // on. A "-" term does not come here and changes its own name alone.
  auto implied = [&](std::string_view name) {
    for (std::string_view other : impliedExtensions(name)) extensions[std::string(other)] = true;
  };
  if (auto err = ApplyTerms(spec, "extension", knownExtensionNames(), known, set, implied)) {
    return err;
  }
  return extensions;
}

support::Result<CodegenOptions> ParseOptions(std::string_view mode, std::string_view passes,
                                             std::string_view extensions) {
  CodegenOptions options;
  auto parsedMode = ParseMode(mode);
  if (!parsedMode) return parsedMode.error();
  options.Mode = *parsedMode;
  auto parsedPasses = ParsePasses(options.Mode, passes);
  if (!parsedPasses) return parsedPasses.error();
  options.Passes = std::move(*parsedPasses);
  auto parsedExtensions = ParseExtensions(extensions);
  if (!parsedExtensions) return parsedExtensions.error();
  options.Extensions = std::move(*parsedExtensions);
  return options;
}

}  // namespace ryn::generator
