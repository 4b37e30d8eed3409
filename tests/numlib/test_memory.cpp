// Memory blocks: zero-filled page-aligned blocks and a registry that refuses
// foreign addresses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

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

// The hook is a no-op: it prints nothing, leaves errno alone, and the blocks
// that are live across it keep their contents and stay releasable once.
TEST(Vkerr, AnyCodeAndTextHasNoEffect) {
  auto* block = static_cast<unsigned char*>(AllocMemory(64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) block[i] = static_cast<unsigned char>(i + 1);
  const struct {
    int code;
    const char* routine;
  } calls[] = {{2, "CholDet"}, {2, "cholinversion1"}, {2, "SymDet"}, {2, "ldp"}, {-7, ""}, {0, nullptr}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.routine == nullptr ? "(null)" : c.routine);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    errno = 12345;
    vkerr(c.code, c.routine);
    const int errnoAfter = errno;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errnoAfter, 12345);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
  for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], i + 1) << "byte " << i;
  EXPECT_NE(KillMemory(block), 0);
  EXPECT_EQ(KillMemory(block), 0);
}
