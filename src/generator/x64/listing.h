// The Intel-syntax assembly listing of the selected code: the instructions
// the encoder would receive, one per line, without data or relocations. The
// listing names labels per function (.L1 repeats across functions) and
// prints a few kinds by name alone, so it documents rather than assembles.
#pragma once

#include <string>

#include "generator/x64/inst.h"
#include "generator/x64/object.h"

namespace ryn::generator::x64 {

// One instruction's text, without indentation or line end.
std::string FormatMach(const MachInst& m);

// The whole listing of a lowered module, functions in emission order.
std::string FormatListing(const ModuleLowering& lowering);

}  // namespace ryn::generator::x64
