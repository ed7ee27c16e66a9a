/*
 * Turns a pool entry into source-like text by recursive descent. Format starts with an empty
 * string and FormatTo appends to it, choosing by the entry's kind; the helpers for sequences,
 * fields, prefix elements and struct values call back into FormatTo for nested entries. A struct,
 * enum or interface with a declaration prints by its name instead of its members, so a named type
 * that refers to itself does not recurse forever.
 */
#include "transform/intern/format.h"

#include <charconv>

#include "ast/ast.h"
#include "support/quote.h"

namespace ryn::transform::intern {
namespace {

void FormatTo(std::string& out, const Pool& pool, Index index);

// The separator goes before each element except the first, so an empty sequence appends nothing
// and a tuple without elements prints as "()".
void JoinSeq(std::string& out, const Pool& pool, SeqIndex seq, std::string_view separator) {
  bool first = true;
  for (Index i : pool.SeqGet(seq)) {
    if (!first) out += separator;
    first = false;
    FormatTo(out, pool, i);
  }
}

// Mode 0 prints the declaration's name, mode 1 the generic declaration's name
// and its arguments ("Optional(i32)"); structural types print their members.
template <typename Members>
void FormatOrigin(std::string& out, const Pool& pool, const OriginKey& origin,
                  std::string_view word, Members&& members) {
  // `members` runs only for a structural type. A declaration with an empty name prints `word` in
  // its place, so an unnamed struct instantiated with i32 reads "struct(i32)".
  switch (origin.Mode) {
    case OriginMode::Nominal: {
      std::string_view name = ast::DeclName(origin.DeclSite);
      out += name.empty() ? word : name;
      return;
    }
    case OriginMode::Instance: {
      std::string_view name = ast::DeclName(origin.Callee);
      out += name.empty() ? word : name;
      out += '(';
      JoinSeq(out, pool, origin.Args, ", ");
      out += ')';
      return;
    }
    case OriginMode::Structural:
      out += word;
      out += " { ";
      members();
      out += " }";
      return;
  }
  out += word;
}

void FormatFields(std::string& out, const Pool& pool, const std::vector<FieldEntry>& fields,
                  std::string_view separator) {
  bool first = true;
  for (const FieldEntry& f : fields) {
    if (!first) out += separator;
    first = false;
    out += f.Name;
    out += ": ";
    FormatTo(out, pool, f.Type);
  }
}

// A char constant whose text is decimal prints as the character itself.
bool FormatChar(std::string& out, const Pool& pool, const IntValue& v) {
  // Nothing is appended until the last check has passed, so after false the caller can still print
  // the literal text itself.
  auto* type = pool.GetIf<PrimitiveType>(v.Type);
  if (!type || type->Kind != PrimKind::Char) return false;
  std::string_view digits = v.Lit;
  // std::from_chars accepts a minus sign but no plus, so one plus is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return false;
  int64_t n = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, n, 10);
  // The whole text must be consumed: "0x41" stops at the "x" after reading 0 and must not pass for
  // character 0.
  if (ec != std::errc() || ptr != end) return false;
  // The low 32 bits are read as signed: 65 is passed on as the character A, while -1 stays
  // negative and becomes U+FFFD.
  auto rune = static_cast<int32_t>(static_cast<uint32_t>(n));
  out += '\'';
  support::AppendRune(out, rune < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(rune));
  out += '\'';
  return true;
}

// The element of a prefix type (a pointer, an array): a union of several
// members is parenthesised, as it is written, so `*mut (A | B)` does not
// read as `*mut A` or `B`.
void FormatElem(std::string& out, const Pool& pool, Index index) {
  // The unresolved index is kept from the pool lookup, since FormatTo has its own text for it. A
  // union of fewer than two members prints no " | " and needs no parentheses.
  auto* u = index != IndexUnresolved ? pool.GetIf<UnionType>(index) : nullptr;
  if (u == nullptr || pool.SeqGet(u->Members).size() < 2) {
    FormatTo(out, pool, index);
    return;
  }
  out += '(';
  FormatTo(out, pool, index);
  out += ')';
}

void FormatStructValue(std::string& out, const Pool& pool, const StructValue& v) {
  const Value& type = pool.Get(v.Type);
  std::span<const Index> fields = pool.SeqGet(v.Fields);
  // A range is recognised by its shape alone, whatever the struct is called: two fields, `start`
  // then `end`, and two values. Values 1 and 5 then print as "1..5"; in another struct they follow
  // the type, as in "Point{1, 5}".
  if (auto* s = std::get_if<StructType>(&type);
      s && s->Fields.size() == 2 && s->Fields[0].Name == "start" && s->Fields[1].Name == "end" &&
      fields.size() == 2) {
    FormatTo(out, pool, fields[0]);
    out += "..";
    FormatTo(out, pool, fields[1]);
    return;
  }
  FormatTo(out, pool, v.Type);
  out += '{';
  JoinSeq(out, pool, v.Fields, ", ");
  out += '}';
}

void FormatTo(std::string& out, const Pool& pool, Index index) {
  if (index == IndexUnresolved) {
    out += "<unresolved>";
    return;
  }
  const Value& value = pool.Get(index);
  switch (KindOf(value)) {
    case ValueKind::PrimitiveType: {
      const auto& v = std::get<PrimitiveType>(value);
      // A C name wins over the kind, so a primitive with the CName "int" prints "c.int" and stays
      // distinct from the plain primitive of its kind.
      if (!v.CName.empty()) {
        out += "c.";
        out += v.CName;
      } else {
        out += PrimName(v.Kind);
      }
      return;
    }
    case ValueKind::PointerType: {
      // A chain of pointers of one flag prints as one run of stars.
      const auto& v = std::get<PointerType>(value);
      int stars = 1;
      Index elem = v.Elem;
      // The walk stops at a non-pointer or at a pointer with the other flag, which FormatElem then
      // prints as its own run: two constant pointers to i8 give "**con i8", a constant one to a
      // mutable one "*con *mut i8".
      while (auto* next = pool.GetIf<PointerType>(elem)) {
        if (next->Const != v.Const) break;
        stars++;
        elem = next->Elem;
      }
      out.append(stars, '*');
      out += v.Const ? "con " : "mut ";
      FormatElem(out, pool, elem);
      return;
    }
    case ValueKind::ArrayPointerType: {
      const auto& v = std::get<ArrayPointerType>(value);
      out += v.Const ? "[*con]" : "[*mut]";
      FormatElem(out, pool, v.Elem);
      return;
    }
    case ValueKind::ArrayType: {
      const auto& v = std::get<ArrayType>(value);
      out += '[';
      out += std::to_string(v.Len);
      out += ']';
      FormatElem(out, pool, v.Elem);
      return;
    }
    case ValueKind::CPointerType:
      out += "*c_ptr ";
      FormatElem(out, pool, std::get<CPointerType>(value).Elem);
      return;
    case ValueKind::COpaqueType:
      out += "c.";
      out += std::get<COpaqueType>(value).Name;
      return;
    case ValueKind::TupleType:
      out += '(';
      JoinSeq(out, pool, std::get<TupleType>(value).Elems, ", ");
      out += ')';
      return;
    case ValueKind::FnType: {
      const auto& v = std::get<FnType>(value);
      // The InterfaceType case cuts the first two characters off this text, so it must keep "fn"
      // directly before the parenthesis.
      out += "fn(";
      JoinSeq(out, pool, v.Params, ", ");
      out += ") ";
      FormatTo(out, pool, v.Ret);
      return;
    }
    case ValueKind::ClosureType:
      // The environment is not printed, so closure types that differ only in it have the same
      // text.
      FormatTo(out, pool, std::get<ClosureType>(value).Sig);
      return;
    case ValueKind::UnionType:
      JoinSeq(out, pool, std::get<UnionType>(value).Members, " | ");
      return;
    case ValueKind::CUnionType:
      out += "c_union { ";
      FormatFields(out, pool, std::get<CUnionType>(value).Fields, ", ");
      out += " }";
      return;
    case ValueKind::StructType: {
      const auto& v = std::get<StructType>(value);
      FormatOrigin(out, pool, v.Origin, "struct", [&] { FormatFields(out, pool, v.Fields, "; "); });
      return;
    }
    case ValueKind::EnumType: {
      const auto& v = std::get<EnumType>(value);
      FormatOrigin(out, pool, v.Origin, "enum", [&] {
        bool first = true;
        for (const VariantEntry& variant : v.Variants) {
          if (!first) out += "; ";
          first = false;
          out += variant.Name;
          if (variant.Payload.empty()) continue;
          out += '(';
          for (size_t i = 0; i < variant.Payload.size(); i++) {
            if (i > 0) out += ", ";
            FormatTo(out, pool, variant.Payload[i]);
          }
          out += ')';
        }
      });
      return;
    }
    case ValueKind::InterfaceType: {
      // A method prints as "fn", its name and its signature from the "(" on.
      const auto& v = std::get<InterfaceType>(value);
      FormatOrigin(out, pool, v.Origin, "interface", [&] {
        bool first = true;
        for (const MethodEntry& m : v.Methods) {
          if (!first) out += "; ";
          first = false;
          out += "fn ";
          out += m.Name;
          std::string sig = Format(pool, m.Type);
          // For a method `get`, "fn(i32) void" loses its "fn" and gives "fn get(i32) void". The
          // min keeps the start within the text, since substr throws when it begins past the end.
          out += std::string_view(sig).substr(std::min<size_t>(2, sig.size()));
        }
      });
      return;
    }
    case ValueKind::IntValue: {
      const auto& v = std::get<IntValue>(value);
      if (!FormatChar(out, pool, v)) out += v.Lit;
      return;
    }
    case ValueKind::BoolValue:
      out += std::get<BoolValue>(value).V ? "true" : "false";
      return;
    case ValueKind::StringValue:
      out += support::Quote(std::get<StringValue>(value).V);
      return;
    case ValueKind::FnValue: {
      std::string_view name = ast::DeclName(std::get<FnValue>(value).Decl);
      out += name.empty() ? "<fn>" : name;
      return;
    }
    case ValueKind::StructValue:
      FormatStructValue(out, pool, std::get<StructValue>(value));
      return;
    case ValueKind::FloatValue:
    case ValueKind::SeqValue:
    case ValueKind::EnumValue:
    case ValueKind::ClosureValue:
      out += "<unknown>";
      return;
  }
}

}  // namespace

std::string Format(const Pool& pool, Index index) {
  std::string out;
  FormatTo(out, pool, index);
  return out;
}

std::string_view PrimName(PrimKind kind) {
  std::string_view keyword = TraitsOf(kind).Keyword;
  return keyword.empty() ? "<invalid>" : keyword;
}

}  // namespace ryn::transform::intern
