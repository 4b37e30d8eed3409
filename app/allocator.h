// The memory allocator's settings for a fitting process.
#pragma once

namespace kvorn {

// Keeps the work arrays of fits (up to 32 MB each) in the allocator's heaps
// instead of mapping and unmapping a block for each. A fit takes its work
// once, but cross-validation and the uncertainty refits run hundreds of fits
// on several threads: unmapping a block makes every other core of the
// process flush its address translations, which serialises the threads, and
// a freshly mapped block faults in page by page. Freed blocks are kept for
// the next fit (the heap is trimmed only above 64 MB free at its top). Call
// once, first thing in main, before any thread starts.
void KeepWorkMemoryInHeaps();

}  // namespace kvorn
