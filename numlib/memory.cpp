// Memory blocks from the kernel's page allocator, and the error hook.
#include "matvek.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>

namespace {

// The live blocks, address -> length, so that KillMemory can refuse foreign
// addresses and hand munmap the length.
struct BlockRegistry {
  std::mutex mutex;
  std::map<std::uintptr_t, std::size_t> blocks;
};

BlockRegistry& Registry() {
  static BlockRegistry* registry = new BlockRegistry;  // never destroyed: blocks may outlive static destructors
  return *registry;
}

}  // namespace

extern "C" void* AllocMemory(int size) {
  if (size <= 0) return nullptr;
  const std::size_t length = static_cast<std::size_t>(size);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  BlockRegistry& reg = Registry();
  try {
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.blocks.emplace(reinterpret_cast<std::uintptr_t>(p), length);
  } catch (...) {
    munmap(p, length);
    return nullptr;
  }
  return p;
}

extern "C" int KillMemory(void* block) {
  if (block == nullptr) return 0;
  BlockRegistry& reg = Registry();
  std::size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.blocks.find(reinterpret_cast<std::uintptr_t>(block));
    if (it == reg.blocks.end()) return 0;
    length = it->second;
    reg.blocks.erase(it);
  }
  return munmap(block, length) == 0 ? 1 : 0;
}

extern "C" void vkerr(int code, const char* routine) {
  (void)code;
  (void)routine;
}
