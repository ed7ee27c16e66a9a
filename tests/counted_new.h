// The bytes held through operator new, for tests that bound what a piece of
// the compiler keeps: linking tests/counted_new.cc into a test executable
// replaces every form of the global operator new and delete with one that
// counts. Only tests that count link it; each counts in its own process.
#pragma once

#include <cstddef>

namespace ryn::counted {

// The bytes allocated through operator new and not yet deleted.
size_t HeldBytes();

// The most held at once since the last StartPeak.
size_t PeakBytes();

// Starts a new peak at what is held now.
void StartPeak();

// The bytes allocated through operator new since the process started,
// whether deleted since or not: memory a step asked for, copies included.
size_t AllocatedBytes();

// The calls of operator new since the process started.
size_t Allocations();

}  // namespace ryn::counted
