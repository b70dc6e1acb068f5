// The page's history ring of tlk serve: its min/max buckets against a plain
// scan of the same points, for rings that wrapped at any point, capacities
// that are and are not whole numbers of its blocks, and ranges that start
// and end inside blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "serve/web/history.h"

namespace tlk::serve::web {
namespace {

struct Point {
  double t;
  double v[2];
};

TEST(PageHistory, BucketsAreTheMinAndMaxOfTheirPoints) {
  struct Case {
    size_t capacity;
    size_t added;
  };
  // Not full; full to the slot; wrapped once mid-block; wrapped many times;
  // a capacity smaller than one block.
  for (const Case c : {Case{1000, 700}, Case{1024, 1024}, Case{1000, 1517}, Case{96, 1000}, Case{7, 30}}) {
    History h(2, c.capacity);
    std::mt19937 random(static_cast<unsigned>(c.capacity * 31 + c.added));
    std::uniform_real_distribution<double> value(-100, 100);
    std::vector<Point> all;
    for (size_t i = 0; i < c.added; ++i) {
      Point p{static_cast<double>(i) * 0.01, {value(random), std::sin(static_cast<double>(i))}};
      h.add(p.t, p.v);
      all.push_back(p);
    }
    const std::vector<Point> kept(all.end() - static_cast<std::ptrdiff_t>(std::min(c.capacity, c.added)), all.end());
    ASSERT_EQ(h.size(), kept.size());
    const double first = kept.front().t, last = kept.back().t;
    for (const auto& [from, to] : {std::pair{first, last}, std::pair{first + 0.033, last - 0.051},
                                   std::pair{first - 5, last + 5}}) {
      for (size_t buckets : {1u, 3u, 10u, 333u}) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.added << " [" << from << "," << to << "] x" << buckets);
        const Decimated d = h.decimate(from, to, buckets);
        const double width = (to - from) / static_cast<double>(buckets);
        // The plain scan: each point into its bucket.
        std::vector<double> mn(buckets * 2, INFINITY), mx(buckets * 2, -INFINITY);
        std::vector<bool> used(buckets);
        uint64_t count = 0;
        for (const Point& p : kept) {
          if (p.t < from || p.t > to) continue;
          ++count;
          size_t b = std::min(buckets - 1, static_cast<size_t>((p.t - from) / width));
          // A point on a boundary belongs to the later bucket, as the ring's search puts it.
          while (b + 1 < buckets && p.t >= from + width * static_cast<double>(b + 1)) ++b;
          used[b] = true;
          for (int k = 0; k < 2; ++k) {
            mn[b * 2 + k] = std::min(mn[b * 2 + k], p.v[k]);
            mx[b * 2 + k] = std::max(mx[b * 2 + k], p.v[k]);
          }
        }
        EXPECT_EQ(d.count, count);
        size_t k = 0;
        for (size_t b = 0; b < buckets; ++b) {
          if (!used[b]) continue;
          ASSERT_LT(k, d.t.size());
          EXPECT_DOUBLE_EQ(d.t[k], from + width * static_cast<double>(b));
          for (int v = 0; v < 2; ++v) {
            EXPECT_EQ(d.min[v][k], mn[b * 2 + v]) << "bucket " << b;
            EXPECT_EQ(d.max[v][k], mx[b * 2 + v]) << "bucket " << b;
          }
          ++k;
        }
        EXPECT_EQ(k, d.t.size()) << "empty buckets are left out";
      }
    }
    // The raw points of a range are the kept ones, oldest first.
    const RawPoints raw = h.raw(first + 0.05, last);
    std::vector<double> times;
    for (const Point& p : kept)
      if (p.t >= first + 0.05) times.push_back(p.t);
    EXPECT_EQ(raw.t, times);
  }
}

}  // namespace
}  // namespace tlk::serve::web
