// The translation of a module to C for the compiled engine: wabt's C writer
// (the code behind `wasm2c`) over the decoded module, plus the glue that the
// compiled engine calls into once the C is compiled into a shared object. This
// header stays C++17 and names nothing of wabt.
#pragma once

#include <string>
#include <string_view>

namespace ryn::runtime::engine {

// Bumped whenever the glue or its conventions change, or the C text made of
// a module, so that shared objects built by an older ryn are never loaded
// and no module is declined by what an older translation made of it.
inline constexpr int kGlueVersion = 9;

// Custom trap codes the glue passes through wasm_rt_trap beside the runtime's
// own: a host function's trap (its message is on the host side), the three
// ways an indirect call fails and the bulk memory instructions, which the
// interpreter tells apart.
inline constexpr int kTrapHost = 32;
inline constexpr int kTrapUndefinedElement = 33;
inline constexpr int kTrapUninitializedElement = 34;
inline constexpr int kTrapSignatureMismatch = 35;
// A bulk memory instruction out of bounds, which the interpreter names.
inline constexpr int kTrapMemoryFill = 36;
inline constexpr int kTrapMemoryCopy = 37;
inline constexpr int kTrapMemoryInit = 38;

// The wabt release whose C writer made the text, for the cache key.
std::string TranslatorVersion();

// Decodes and validates `bytes` and writes one self-contained C file: the
// module's code and the glue. Every import and export is renamed before the
// C writer sees it (names reach the C text only as generated identifiers);
// their true names and types travel in a description the glue returns
// ("ryn_module_api"). False with a message when the module is invalid or
// has a shape the glue cannot call (an import other than a function, or a
// function of more than one result or of a non-number value crossing to or
// from the host), or when it uses vector (SIMD) values, on which the C
// writer would abort the process.
bool TranslateToC(std::string_view bytes, std::string* c_source, std::string* error);

}  // namespace ryn::runtime::engine
