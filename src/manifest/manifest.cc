/*
 * Turns a package's YAML manifest into a Manifest and answers the two opt-in questions about it.
 * Load reads the file and hands its text to Decode, which walks the top-level mapping and passes
 * each known key's value to the helper for its shape. A helper throws DecodeError when the shape
 * is wrong; Decode catches that and the YAML library's own exceptions and turns both into a
 * support::Error, to which Load adds the path. The opt-in answers combine the decoded flags with a
 * built-in set of package names, so they can differ from what the manifest says.
 */
#include "manifest/manifest.h"

#include <yaml-cpp/yaml.h>

#include <set>

namespace ryn::manifest {
namespace {

// Packages that hold both opt-ins whatever their manifest says.
const std::set<std::string, std::less<>>& ImplicitOptInPackages() {
  static const std::set<std::string, std::less<>> names = {"@core"};
  return names;
}

bool ImplicitOptIn(const Manifest& m) { return ImplicitOptInPackages().count(m.Name) > 0; }

// A value of the wrong shape for its key; carries the YAML position.
struct DecodeError {
  std::string message;
};

[[noreturn]] void Mismatch(const YAML::Node& node, std::string_view key, std::string_view want) {
  const char* got = node.IsSequence() ? "a list" : node.IsMap() ? "a mapping" : "a scalar";
  std::string message = "line " + std::to_string(node.Mark().line + 1) + ": cannot decode " + got + " into " +
                        std::string(want);
  if (!key.empty()) message += " for key \"" + std::string(key) + "\"";
  throw DecodeError{message};
}

void DecodeText(const YAML::Node& node, std::string_view key, std::string& out) {
  // A key written without a value is null and leaves the field as it was, just like an absent key.
  if (node.IsNull()) return;
  if (!node.IsScalar()) Mismatch(node, key, "a text");
  out = node.Scalar();
}

void DecodeFlag(const YAML::Node& node, std::string_view key, bool& out) {
  if (node.IsNull()) return;
  bool value = false;
  // decode returns false for a scalar that is no boolean word, so a bad word gets the same error
  // as a list or a mapping would.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) Mismatch(node, key, "a flag");
  out = value;
}

void DecodeTextMap(const YAML::Node& node, std::string_view key, std::map<std::string, std::string>& out) {
  if (node.IsNull()) return;
  if (!node.IsMap()) Mismatch(node, key, "a mapping of texts");
  for (const auto& item : node) {
    if (!item.first.IsScalar()) Mismatch(item.first, key, "a mapping of texts");
    // Starts empty for each entry: a name with a null value is kept with an empty text, not
    // dropped.
    std::string value;
    DecodeText(item.second, key, value);
    out[item.first.Scalar()] = value;
  }
}

void DecodeTextList(const YAML::Node& node, std::string_view key, std::vector<std::string>& out) {
  if (node.IsNull()) return;
  if (!node.IsSequence()) Mismatch(node, key, "a list of texts");
  for (const auto& item : node) {
    std::string value;
    DecodeText(item, key, value);
    out.push_back(value);
  }
}

void DecodeSource(const YAML::Node& node, std::optional<SourceConfig>& out) {
  if (node.IsNull()) return;
  if (!node.IsMap()) Mismatch(node, "source", "a mapping");
  // Filled aside and moved out at the end, so a mismatch halfway leaves `out` untouched. An empty
  // mapping still gives a present SourceConfig, while a null value gives none.
  SourceConfig source;
  for (const auto& item : node) {
    if (!item.first.IsScalar()) continue;
    const std::string& key = item.first.Scalar();
    if (key == "root") DecodeText(item.second, key, source.Root);
    if (key == "include") DecodeTextList(item.second, key, source.Include);
    if (key == "exclude") DecodeTextList(item.second, key, source.Exclude);
  }
  out = std::move(source);
}

support::Result<Manifest> Decode(const std::string& text) {
  Manifest m;
  try {
    YAML::Node root = YAML::Load(text);
    // A text that is empty or holds nothing but comments decodes to a default Manifest, not to an
    // error.
    if (!root.IsDefined() || root.IsNull()) return m;
    if (!root.IsMap()) Mismatch(root, "", "a manifest mapping");
    for (const auto& item : root) {
      if (!item.first.IsScalar()) continue;
      const std::string& key = item.first.Scalar();
      const YAML::Node& value = item.second;
      if (key == "name") DecodeText(value, key, m.Name);
      else if (key == "version") DecodeText(value, key, m.Version);
      else if (key == "lang") DecodeText(value, key, m.Lang);
      else if (key == "deps") DecodeTextMap(value, key, m.Deps);
      else if (key == "hasBuiltIns") DecodeFlag(value, key, m.HasBuiltInsField);
      else if (key == "hasInlineMarkers") DecodeFlag(value, key, m.HasInlineMarkersField);
      else if (key == "entries") DecodeTextMap(value, key, m.Entries);
      else if (key == "source") DecodeSource(value, m.Source);
      else if (key == "export") DecodeText(value, key, m.Export);
    }
  } catch (const DecodeError& e) {
    return support::Error::New(e.message);
  } catch (const YAML::Exception& e) {
    // Some exceptions carry no position; their message then goes out without a line prefix.
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    return support::Error::New(where + e.msg);
  }
  return m;
}

}  // namespace

bool Manifest::HasBuiltIns() const { return ImplicitOptIn(*this) || HasBuiltInsField; }
bool Manifest::HasInlineMarkers() const { return ImplicitOptIn(*this) || HasInlineMarkersField; }

bool HasBuiltIns(const Manifest* m) { return m != nullptr && m->HasBuiltIns(); }
bool HasInlineMarkers(const Manifest* m) { return m != nullptr && m->HasInlineMarkers(); }

support::Result<std::optional<Manifest>> Load(const support::FS& fsys, std::string_view path) {
  support::Result<std::string> text = fsys.ReadFile(path);
  if (!text.ok()) {
    // Success with an empty optional: callers have to check the result first and then the
    // optional.
    if (support::IsNotExist(text.error())) return std::optional<Manifest>();
    return support::Error::Wrap("read manifest " + std::string(path), text.error());
  }
  support::Result<Manifest> m = Decode(*text);
  if (!m.ok()) return support::Error::Wrap("parse manifest " + std::string(path), m.error());
  return std::optional<Manifest>(std::move(*m));
}

}  // namespace ryn::manifest
