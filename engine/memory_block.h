// Owners for blocks from AllocMemory: every block that crosses between the
// program and the library is held by one of these, never by a naked pointer.
#pragma once

#include <climits>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "matvek.h"

namespace kvorn {

struct KillMemoryDeleter {
  void operator()(void* p) const noexcept {
    if (p != nullptr) KillMemory(p);
  }
};

// A block of `count` elements of T, zero-filled, released through KillMemory.
template <class T>
using Block = std::unique_ptr<T[], KillMemoryDeleter>;

// Largest element count of T that AllocMemory's int size can describe.
template <class T>
constexpr long long MaxBlockCount() {
  return INT_MAX / static_cast<long long>(sizeof(T));
}

// Allocates a zero-filled block of `count` elements. count 0 gives an empty
// owner. A negative count or one whose byte size does not fit AllocMemory's
// int throws std::length_error; a block the system cannot give throws
// std::bad_alloc.
template <class T>
Block<T> AllocBlock(long long count) {
  if (count == 0) return Block<T>();
  if (count < 0 || count > MaxBlockCount<T>())
    throw std::length_error("block of " + std::to_string(count) + " elements of " +
                            std::to_string(sizeof(T)) + " bytes does not fit a memory block (at most " +
                            std::to_string(MaxBlockCount<T>()) + " elements)");
  void* p = AllocMemory(static_cast<int>(count * static_cast<long long>(sizeof(T))));
  if (p == nullptr) throw std::bad_alloc();
  return Block<T>(static_cast<T*>(p));
}

}  // namespace kvorn
