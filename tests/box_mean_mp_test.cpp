// The averaging loop as built for ombrette-mp: the same sums for any size of
// thread team, on either side of the parallel threshold.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "quantize/mediancut/mediancut.h"
#include "tests/support/box_sums_check.h"

TEST(BoxMeanParallel, SameSumsForEveryTeamSize) {
  for (std::int32_t n : {1, 530, 531, 532, 20000}) {
    std::vector<color_hist_entry> hist;
    for (std::int32_t i = 0; i < n; ++i)
      hist.push_back({{std::uint8_t(i * 7), std::uint8_t(i % 251), std::uint8_t(i / 3), std::uint8_t(255 - i % 5)},
                      std::int64_t(1) + i % 1000 * 3'000'000LL});
    const box_sums want = reference_sums(hist);
    for (int threads : {1, 2, 7}) {
      SCOPED_TRACE(testing::Message() << n << " entries, " << threads << " threads");
      omp_set_num_threads(threads);
      box_sums s = box_mean_sums(hist.data(), n);
      expect_same_sums(want, s);
    }
  }
}
