// The work storage of the library's routines: blocks from AllocMemory, given
// back on scope exit, so that every return path releases them.
//
// Internal: header-only (nothing here is exported from libmatvek.so).
#ifndef NUMLIB_WORK_BLOCK_H
#define NUMLIB_WORK_BLOCK_H

#include <climits>
#include <cstdint>

#include "matvek.h"

namespace matvek_work {

// What a request for no elements gets: no block (get() is null, as for a
// block that cannot be had), or a block of one element, so that get() is null
// only when memory is short.
enum class EmptyRequest { kNoBlock, kOneElement };

// count elements of T from AllocMemory. get() is null when the block cannot
// be had, a byte count beyond the allocator's int included.
template <class T>
class WorkBlock {
 public:
  explicit WorkBlock(std::int64_t count, EmptyRequest empty = EmptyRequest::kNoBlock) {
    if (count < 1 && empty == EmptyRequest::kOneElement) count = 1;
    if (count > 0 && count <= static_cast<std::int64_t>(INT_MAX / sizeof(T)))
      p_ = static_cast<T*>(AllocMemory(static_cast<int>(count * static_cast<std::int64_t>(sizeof(T)))));
  }
  ~WorkBlock() {
    if (p_ != nullptr) KillMemory(p_);
  }
  WorkBlock(const WorkBlock&) = delete;
  WorkBlock& operator=(const WorkBlock&) = delete;
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace matvek_work

#endif  // NUMLIB_WORK_BLOCK_H
