// The AArch64 object file: one ELF64 relocatable object (machine 183) with
// .text, .data and .rodata and their relocation sections, .bss, an empty
// .note.GNU-stack so that the linked program's stack is not executable, and
// the symbol table.
//
// Only `main` (the C entry stub) and the functions C code calls by name are
// global; undefined symbols (the C functions called) are global too.
#pragma once

#include <string>
#include <vector>

#include "generator/arm64/isel.h"
#include "generator/native/object.h"

namespace ryn::generator::arm64 {

using native::BssSym;
using native::DataSym;
using native::ObjectParts;
using native::ObjFunc;
using native::RodataSym;

// The object of the parts; of Exported only functions are global. The parts
// are taken whole: each is given back once it is in the object.
std::string WriteObject(ObjectParts parts);

}  // namespace ryn::generator::arm64
