/*
 * Builds, once for each child order, the table that tells a walk where the child references of a
 * node kind lie. A Builder makes a sample of each kind, measures its fields through fields.h and
 * adds entries for those that can hold children. While the lists grow, places in them are kept as
 * indexes; pointers are taken only when the last entry is in. Along the way it checks the memory
 * layout that the raw reads in children.h rely on, and stops the program if it differs.
 */
#include "ast/children.h"

#include <string_view>
#include <type_traits>
#include <vector>

#include "ast/fields.h"
#include "support/fatal.h"

namespace ryn::ast::children {

namespace {

using fields::Category;

const std::byte* Address(const void* p) { return static_cast<const std::byte*>(p); }

// Signed, since Node is a virtual base and may lie after the fields measured from it, which gives
// them negative offsets.
int32_t Offset(const void* field, const void* origin) {
  return static_cast<int32_t>(Address(field) - Address(origin));
}

void Require(bool holds, std::string_view what) {
  if (!holds) support::Fatal("ast", what);
}

// The conversions and list reads of the walks, checked on a node of kind K.
template <class K>
void CheckKind(K& sample) {
  Node* node = &sample;
  // The language's own conversion gave `node`; the raw read in NodeOf must agree with it for each
  // category of the kind, as a reference may be held as any of them.
  auto reaches = [&](auto* as) { Require(detail::NodeOf(as) == node, "node reached through its virtual table"); };
  reaches(&sample);
  if constexpr (std::is_base_of_v<Expr, K>) reaches(static_cast<Expr*>(&sample));
  if constexpr (std::is_base_of_v<Type, K>) reaches(static_cast<Type*>(&sample));
  if constexpr (std::is_base_of_v<Decl, K>) reaches(static_cast<Decl*>(&sample));
  if constexpr (std::is_base_of_v<Stmt, K>) reaches(static_cast<Stmt*>(&sample));
  if constexpr (std::is_base_of_v<Pattern, K>) reaches(static_cast<Pattern*>(&sample));
}

template <class T>
void CheckList() {
  std::vector<T> list(3);
  const std::byte* first;
  const std::byte* last;
  detail::ListRange(Address(&list), first, last);
  Require(first == Address(list.data()) && last == Address(list.data() + list.size()),
          "list read as its first and past-the-end element");
}

class Builder {
 public:
  explicit Builder(bool decoratorsFirst) : decoratorsFirst_(decoratorsFirst) {
    CheckList<Expr*>();
    CheckList<StructLitField>();
    // Kind i owns the entries from begin[i] up to begin[i + 1]; the extra slot ends the last kind
    // where the records' entries start.
    size_t begin[kNodeKindCount + 1];
    size_t k = 0;
#define RYN_AST_CHILDREN_KIND(K, ...) \
  begin[k++] = entries_.size();       \
  addKind<K>();
    RYN_AST_NODE_KINDS(RYN_AST_CHILDREN_KIND)
#undef RYN_AST_CHILDREN_KIND
    begin[k] = entries_.size();
    // The records' entries follow those of the kinds; the list is complete
    // before any address into it is taken.
    size_t shift = entries_.size();
    entries_.insert(entries_.end(), records_.begin(), records_.end());
    for (const Nested& n : nested_) {
      entries_[n.entry].inner = entries_.data() + shift + n.first;
      entries_[n.entry].innerEnd = entries_.data() + shift + n.last;
    }
    for (size_t i = 0; i < static_cast<size_t>(kNodeKindCount); i++) {
      layout_.kinds[i] = {entries_.data() + begin[i], entries_.data() + begin[i + 1]};
    }
  }
  // layout_ points into entries_, so a copy would refer to the entries of the original.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  const Layout& layout() const { return layout_; }

 private:
  // Adds a reference at `offset`, joining it to the references just before
  // it when it follows them in memory.
  static void AddRef(std::vector<Entry>& run, int32_t offset) {
    // With 8-byte pointers, references at 16 and 24 become one entry of count 2, as 16 + 1 * 8 ==
    // 24; one at 40 then starts a new entry.
    if (!run.empty()) {
      Entry& last = run.back();
      if (last.form == Form::Refs &&
          last.offset + static_cast<int32_t>(last.count * sizeof(void*)) == offset) {
        last.count++;
        return;
      }
    }
    run.push_back({.offset = offset, .form = Form::Refs, .count = 1});
  }

  template <class K>
  void addKind() {
    K sample;
    CheckKind(sample);
    const Node* origin = &sample;
    std::vector<Entry> run;
    std::vector<Entry> decorators;
    // Records entries of the run: their place in it and their nested entries
    // in records_.
    std::vector<Nested> nested;
    fields::Fields<K>::Each(sample, [&](auto tag, std::string_view, auto& field) {
      constexpr Category c = decltype(tag)::kCategory;
      if constexpr (c == Category::Ref) {
        AddRef(run, Offset(&field, origin));
      } else if constexpr (c == Category::List || c == Category::Decorators) {
        Entry e{.offset = Offset(&field, origin), .form = Form::List};
        (c == Category::Decorators && decoratorsFirst_ ? decorators : run).push_back(e);
      } else if constexpr (c == Category::Embed) {
        // A walk hands this address to its callback as it is, without NodeOf, so it has to be that
        // of the embedded Node base, not of the field's start.
        run.push_back({.offset = Offset(static_cast<const Node*>(&field), origin), .form = Form::Embed});
      } else if constexpr (c == Category::Records) {
        using R = typename std::remove_cvref_t<decltype(field)>::value_type;
        R record{};
        std::vector<Entry> inner;
        fields::Fields<R>::Each(record, [&](auto innerTag, std::string_view, auto& innerField) {
          constexpr Category ic = decltype(innerTag)::kCategory;
          static_assert(ic != Category::List && ic != Category::Decorators && ic != Category::Embed &&
                            ic != Category::Records,
                        "plain records hold single references only");
          if constexpr (ic == Category::Ref) AddRef(inner, Offset(&innerField, &record));
        });
        if (inner.empty()) return;  // such records hold no children
        Require(sizeof(R) <= UINT16_MAX, "plain record too large");
        nested.push_back({run.size(), records_.size(), records_.size() + inner.size()});
        run.push_back({.offset = Offset(&field, origin), .form = Form::Records,
                       .stride = static_cast<uint16_t>(sizeof(R))});
        records_.insert(records_.end(), inner.begin(), inner.end());
      }
    });
    size_t at = entries_.size() + decorators.size();
    // Turns a place in this kind's run into one in entries_, where the decorators go in first:
    // with 10 entries so far, 1 decorator list and place 2, the result is 13.
    for (Nested& n : nested) {
      n.entry += at;
      nested_.push_back(n);
    }
    entries_.insert(entries_.end(), decorators.begin(), decorators.end());
    entries_.insert(entries_.end(), run.begin(), run.end());
  }

  // Links a Records entry to its record's entries, records_[first] up to but not including
  // records_[last].
  struct Nested {
    size_t entry;
    size_t first;
    size_t last;
  };

  bool decoratorsFirst_;
  std::vector<Entry> entries_;
  std::vector<Entry> records_;
  std::vector<Nested> nested_;
  Layout layout_{};
};

}  // namespace

const Layout& FieldOrder() {
  // Built on the first call and kept from then on, so the returned reference and the pointers in
  // it stay valid.
  static const Builder built(false);
  return built.layout();
}

const Layout& DecoratorsFirst() {
  static const Builder built(true);
  return built.layout();
}

}  // namespace ryn::ast::children
