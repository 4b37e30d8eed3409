#include "app/allocator.h"

#include <malloc.h>

namespace kvorn {

void KeepWorkMemoryInHeaps() {
  // The largest threshold the allocator accepts on 64-bit systems; a refused
  // setting leaves the default, which only costs speed.
  (void)mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  (void)mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace kvorn
