// The two-pass machine-code encoder: one function's MachInst list becomes
// x86-64 machine code and the relocations the linker must fill. Jumps always
// take the 32-bit relative form and calls the 5-byte form, so every size is
// known before any label is placed: pass 1 sizes the instructions and places
// the labels, pass 2 writes the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "generator/native/reloc.h"
#include "generator/x64/inst.h"
#include "support/error.h"

namespace ryn::generator::x64 {

struct EncodedFn {
  std::vector<uint8_t> Code;
  std::vector<native::Reloc> Relocs;  // in instruction order
};

// The code of one function. Failures read "encode[i]: ..." with the index of
// the instruction at fault.
support::Result<EncodedFn> EncodeMach(std::span<const MachInst> insts);

}  // namespace ryn::generator::x64
