// The instance lists of the oscilloscope and recorder services: entries by
// instance number, size lists that grow and shrink, and an allocation
// failure that leaves an empty entry instead of a count over freed memory.
#include <gtest/gtest.h>

#include <new>

#include "sampling/instance_list.h"

namespace tlk::sampling {
namespace {

int g_allocationsLeft = 0;

uint8_t* Limited(size_t n) {
  if (g_allocationsLeft-- <= 0) return nullptr;
  return new (std::nothrow) uint8_t[n];
}

TEST(InstanceList, EntriesAndSizes) {
  InstanceList list;
  EXPECT_EQ(list.Find(3, false), nullptr);
  InstanceEntry* e = list.Find(3, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(list.Find(3, true), e);
  EXPECT_FALSE(e->hasList);

  uint8_t* sizes = list.ResetSizes(*e, 3);
  ASSERT_NE(sizes, nullptr);
  sizes[0] = 4;
  sizes[1] = 2;
  sizes[2] = 8;
  EXPECT_EQ(e->PointSize(), 14u);
  // Shrinking keeps the allocation and clears the sizes.
  sizes = list.ResetSizes(*e, 1);
  EXPECT_EQ(e->count, 1);
  EXPECT_EQ(e->capacity, 3);
  EXPECT_EQ(sizes[0], 0);
  // An empty list is a list.
  EXPECT_NE(list.ResetSizes(*e, 0), nullptr);
  EXPECT_TRUE(e->hasList);
  EXPECT_EQ(e->PointSize(), 0u);

  list.Clear();
  EXPECT_EQ(list.Find(3, false), nullptr);
}

TEST(InstanceList, FailedAllocationLeavesAnEmptyEntry) {
  g_allocationsLeft = 1;
  InstanceList list(&Limited);
  InstanceEntry* e = list.Find(0, true);
  ASSERT_NE(e, nullptr);
  uint8_t* sizes = list.ResetSizes(*e, 2);
  ASSERT_NE(sizes, nullptr);
  sizes[0] = sizes[1] = 4;
  EXPECT_EQ(list.ResetSizes(*e, 200), nullptr);
  EXPECT_EQ(e->count, 0);
  EXPECT_EQ(e->capacity, 0);
  EXPECT_EQ(e->sizes, nullptr);
  EXPECT_FALSE(e->hasList);
  EXPECT_EQ(e->PointSize(), 0u);
  g_allocationsLeft = 1;
  EXPECT_NE(list.ResetSizes(*e, 2), nullptr);
  EXPECT_EQ(e->capacity, 2);
}

}  // namespace
}  // namespace tlk::sampling
