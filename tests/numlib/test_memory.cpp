// Memory blocks: zero-filled page-aligned blocks and a registry that refuses
// foreign addresses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>

#include "matvek.h"

TEST(AllocMemory, BlocksOfAnySizeAreZeroFilledAndPageAligned) {
  const long page = sysconf(_SC_PAGESIZE);
  for (int size : {1, 7, 8, 4095, 4096, 4097, 1 << 20}) {
    auto* p = static_cast<unsigned char*>(AllocMemory(size));
    ASSERT_NE(p, nullptr) << "size " << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, 0u) << "size " << size;
    for (int i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "size " << size << " byte " << i;
    p[size - 1] = 0xff;  // writable to its last byte
    EXPECT_NE(KillMemory(p), 0);
  }
}

TEST(AllocMemory, NonPositiveOrImpossibleSizesYieldNull) {
  EXPECT_EQ(AllocMemory(0), nullptr);
  EXPECT_EQ(AllocMemory(-1), nullptr);
  EXPECT_EQ(AllocMemory(-2147483647 - 1), nullptr);
}

TEST(KillMemory, RefusesNullForeignAndReleasedAddresses) {
  EXPECT_EQ(KillMemory(nullptr), 0);
  int local = 0;
  EXPECT_EQ(KillMemory(&local), 0);
  char* p = static_cast<char*>(AllocMemory(100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(KillMemory(p + 8), 0);  // inside a block, not its start
  p[0] = 1;                         // still ours after the refused call
  EXPECT_NE(KillMemory(p), 0);
  EXPECT_EQ(KillMemory(p), 0);  // released twice
}

TEST(Vkerr, AnyCodeAndTextHasNoEffect) {
  vkerr(2, "CholDet");
  vkerr(-7, "");
  vkerr(0, nullptr);
  SUCCEED();
}
