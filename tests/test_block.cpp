// SPDX-License-Identifier: BSD-2-Clause
// C_block: empty and filled states, ownership, allocation failure.
#include <gtest/gtest.h>

#include "testkit.h"

namespace {

TEST(Block, Lifecycle) {
  C_block b;
  EXPECT_EQ(C_initblock(&b), 1);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(C_clearblock(&b), 1);  // on an empty block: nothing released
  EXPECT_EQ(b.data, nullptr);

  EXPECT_EQ(C_newblock(&b, 10), 10ul);
  ASSERT_NE(b.data, nullptr);
  memset(b.data, 'a', 10);
  // A second buffer replaces the first; the sanitizer build fails on a leak
  // or a double release.
  EXPECT_EQ(C_newblock(&b, 65535), 65535ul);
  EXPECT_EQ(b.length, 65535);
  memset(b.data, 'b', 65535);
  EXPECT_EQ(C_clearblock(&b), 1);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(C_clearblock(&b), 1);
}

TEST(Block, FailedAllocationLeavesItEmpty) {
  C_block b;
  C_initblock(&b);
  ASSERT_EQ(C_newblock(&b, 5), 5ul);
  EXPECT_EQ(C_newblock(&b, static_cast<unsigned long>(-1) / 2), 0ul);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.data, nullptr);
}

}  // namespace
