// Shorthands that intern the types and values tests are written about.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "transform/intern/pool.h"

namespace ryn::transform::intern::testing {

// Owns the pool, so an index is meaningful only together with the builder it came from. Calls that
// intern something new take the next index, so their order matters to a test that predicts one, as
// the self-referential enum in the layout tests does.
struct PoolBuilder {
  Pool pool;

  // The empty second field marks a plain primitive; a C alias such as "size_t" has to be interned
  // directly.
  Index Prim(PrimKind kind) { return pool.Intern(PrimitiveType{kind, ""}); }
  Index Ptr(Index elem, bool is_const) { return pool.Intern(PointerType{elem, is_const}); }
  // The element is const here; tests that need the mutable form intern ArrayPointerType
  // themselves.
  Index Slice(Index elem) { return pool.Intern(ArrayPointerType{elem, true}); }
  Index Array(int64_t len, Index elem) { return pool.Intern(ArrayType{len, elem, nullptr}); }
  Index Tuple(std::initializer_list<Index> elems) {
    return pool.Intern(TupleType{pool.SeqIntern(elems)});
  }
  Index Fn(std::initializer_list<Index> params, Index ret) {
    return pool.Intern(FnType{pool.SeqIntern(params), ret});
  }
  // Pass 0 as `env` for a closure that captures nothing.
  Index Closure(Index sig, Index env) { return pool.Intern(ClosureType{sig, env}); }
  Index Union(std::initializer_list<Index> members) {
    return pool.Intern(UnionType{pool.SeqIntern(members)});
  }
  // A structural struct type with public fields.
  Index Struct(std::vector<std::pair<std::string, Index>> fields) {
    // The origin is structural and carries no declaration, so the type is described by its fields,
    // in the order given.
    StructType s{{OriginMode::Structural}, {}};
    for (auto& [name, type] : fields) s.Fields.push_back({name, true, type});
    return pool.Intern(std::move(s));
  }
  Index Enum(std::vector<VariantEntry> variants) {
    return pool.Intern(EnumType{{OriginMode::Structural}, std::move(variants)});
  }
  Index Interface() { return pool.Intern(InterfaceType{{OriginMode::Structural}, {}}); }
  Index CUnion(std::vector<std::pair<std::string, Index>> fields) {
    CUnionType u;
    // The flag that Struct sets to true for public fields is false here.
    for (auto& [name, type] : fields) u.Fields.push_back({name, false, type});
    return pool.Intern(std::move(u));
  }
  Index Opaque(std::string name) { return pool.Intern(COpaqueType{std::move(name)}); }
  // The literal is kept as text, so "65" and "0x41" stay distinguishable and a value may exceed
  // the machine's integers.
  Index Int(Index type, std::string lit) { return pool.Intern(IntValue{type, std::move(lit)}); }
  Index Str(std::string text) { return pool.Intern(StringValue{std::move(text)}); }
  Index Bool(bool v) { return pool.Intern(BoolValue{v}); }

  Index u8() { return Prim(PrimKind::U8); }
  Index u16() { return Prim(PrimKind::U16); }
  Index i16() { return Prim(PrimKind::I16); }
  Index i32() { return Prim(PrimKind::I32); }
  Index u32() { return Prim(PrimKind::U32); }
  Index i64() { return Prim(PrimKind::I64); }
  Index uw() { return Prim(PrimKind::UW); }
  Index boolean() { return Prim(PrimKind::Bool); }
  Index voidt() { return Prim(PrimKind::Void); }
};

}  // namespace ryn::transform::intern::testing
