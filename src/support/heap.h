// The allocator's heap in 2 MB pages where the system allows them.
#pragma once

namespace ryn::support {

// A compilation makes millions of small allocations over hundreds of
// megabytes; in 4 KB pages, faulting them in and missing the TLB on them
// takes a large share of a big check. This keeps the heap growing in large
// steps and asks for the part grown so far, with the room kept ahead of it,
// to be backed by large pages. Called between the steps of a compilation,
// which each grow the heap, and before each function in the back end's
// loops, where one step grows it by hundreds of megabytes: a page touched
// before its advice stays in 4 KB. Cheap when the heap has not grown (no
// system call). Does nothing under a sanitizer, whose allocator keeps its
// own heap.
void AdviseLargePages();

}  // namespace ryn::support
