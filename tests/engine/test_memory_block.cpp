// The engine's owner of library memory blocks: zero-filled, released through
// KillMemory, and refusing counts that AllocMemory's int size cannot describe.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/memory_block.h"
#include "matvek.h"

TEST(Block, OwnsAndReleasesThroughKillMemory) {
  auto b = kvorn::AllocBlock<double>(1000);
  ASSERT_NE(b.get(), nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(b[i], 0.0);
  double* raw = b.get();
  b.reset();
  EXPECT_EQ(KillMemory(raw), 0);  // already given back by the owner
  EXPECT_EQ(kvorn::AllocBlock<double>(0).get(), nullptr);
  EXPECT_THROW(kvorn::AllocBlock<double>(-1), std::length_error);
  EXPECT_THROW(kvorn::AllocBlock<double>(kvorn::MaxBlockCount<double>() + 1), std::length_error);
}
