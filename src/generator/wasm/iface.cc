// Interface values. An interface value is an 8-byte record, block-addressed
// like a struct: the address of its data at 0, the address of its method
// table at 4. A method table is static data, one u32 function-table
// position per interface method in the interface's order; a call of method
// k loads the position at table + 4k and calls through the table with the
// data address as the receiver.
#include <fmt/format.h>

#include "generator/wasm/walk.h"
#include "generator/wasm/wasm.h"
#include "support/quote.h"

namespace ryn::generator::wasm {

namespace {

std::string methodsKey(const std::vector<std::string>& methods) {
  std::string key;
  for (const std::string& m : methods) {
    key += m;
    key.push_back('\0');
  }
  return key;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) out += (i > 0 ? ", " : "") + names[i];
  return out;
}

// The table of `targets` placed as static data; false (with the first
// missing function's position) when the module lacks one of them.
std::optional<uint32_t> placeTable(Module& m, const std::vector<std::string>& targets, const std::string& note,
                                   size_t* missing) {
  std::string bytes;
  for (size_t k = 0; k < targets.size(); k++) {
    auto it = m.funcIndex.find(targets[k]);
    if (targets[k].empty() || it == m.funcIndex.end()) {
      *missing = k;
      return std::nullopt;
    }
    uint32_t position = m.tableSlot(it->second);
    for (int b = 0; b < 4; b++) bytes.push_back(static_cast<char>((position >> (8 * b)) & 0xFF));
  }
  m.alignData(4);
  // A table of no slots still needs an address of its own.
  if (bytes.empty()) bytes.assign(4, '\0');
  m.tree.NeedsMemory = true;
  return m.placeData(std::move(bytes), note);
}

}  // namespace

std::vector<LowerFailure> placeVtables(Module& m, const std::vector<Vtable>& vtables) {
  std::vector<LowerFailure> failures;
  for (const Vtable& v : vtables) {
    std::string key = methodsKey(v.Methods);
    if (m.vtables.contains(key)) continue;
    std::vector<std::string> targets = v.Targets;
    targets.resize(v.Methods.size());
    for (size_t k = 0; k < targets.size(); k++) {
      if (targets[k].empty()) targets[k] = v.Methods[k];
    }
    size_t missing = 0;
    auto at = placeTable(m, targets, v.Note, &missing);
    if (!at) {
      std::string method = missing < v.DeclNames.size() ? v.DeclNames[missing] : targets[missing];
      failures.push_back({targets[missing], {},
                          fmt::format("interface vtable: witness method {} on {} has no emitted function",
                                      support::Quote(method), v.Selector),
                          nullptr});
      return failures;
    }
    m.vtables.emplace(std::move(key), *at);
  }
  return failures;
}

Fail Walk::emitWitnessRef(const lir::WitnessRef& node, Code& out) {
  std::string key = methodsKey(node.Methods);
  auto it = m_.vtables.find(key);
  if (it == m_.vtables.end() && node.SlotTargets.size() == node.Methods.size()) {
    // A reference whose witness the context holds no table for (one made
    // while only checking) still names every function its slots hold.
    size_t missing = 0;
    if (auto at = placeTable(m_, node.SlotTargets, "vtable: " + joined(node.Methods), &missing)) {
      it = m_.vtables.emplace(key, *at).first;
    }
  }
  if (it == m_.vtables.end()) return fail(fmt::format("no vtable for witness [{}]", joined(node.Methods)));
  m_.tree.NeedsMemory = true;
  out.push_back(i32(static_cast<int32_t>(it->second)));
  return std::nullopt;
}

}  // namespace ryn::generator::wasm
