// The box sums worked out one entry at a time, to check the summing loop of
// either build against.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "quantize/mediancut/mediancut.h"

inline box_sums reference_sums(const std::vector<color_hist_entry> &hist) {
  box_sums want{0, 0, 0, 0, 0};
  for (const color_hist_entry &e : hist) {
    want.pixels += e.count;
    want.r += e.count * e.color.r;
    want.g += e.count * e.color.g;
    want.b += e.count * e.color.b;
    want.a += e.count * e.color.a;
  }
  return want;
}

inline void expect_same_sums(const box_sums &want, const box_sums &got) {
  EXPECT_EQ(want.pixels, got.pixels);
  EXPECT_EQ(want.r, got.r);
  EXPECT_EQ(want.g, got.g);
  EXPECT_EQ(want.b, got.b);
  EXPECT_EQ(want.a, got.a);
}
