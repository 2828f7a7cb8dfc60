// The random start of the diffusion: a generator owned by its caller that
// yields, for a seed, exactly the numbers that the C library's rand() gives
// after srand(seed) on GNU systems (an additive feedback generator over 31
// words of state, the second of each sum 3 words behind the first, warmed up
// by 310 draws), so that a seed means the same
// image as it always has.
#pragma once
#include <cstdint>

class diffusion_random {
 public:
  explicit diffusion_random(std::uint32_t seed) {
    std::int32_t word = seed == 0 ? 1 : static_cast<std::int32_t>(seed);
    state_[0] = static_cast<std::uint32_t>(word);
    for (int i = 1; i < DEGREE; ++i) {
      // 16807 * word mod (2^31 - 1), without overflow.
      const std::int32_t hi = word / 127773, lo = word % 127773;
      word = 16807 * lo - 2836 * hi;
      if (word < 0) word += 2147483647;
      state_[i] = static_cast<std::uint32_t>(word);
    }
    front_ = SEPARATION;
    rear_ = 0;
    for (int i = 0; i < 10 * DEGREE; ++i) next();
  }

  // 0 to 2^31 - 1.
  std::int32_t next() {
    state_[front_] += state_[rear_];
    const auto result = static_cast<std::int32_t>(state_[front_] >> 1);
    front_ = front_ + 1 == DEGREE ? 0 : front_ + 1;
    rear_ = rear_ + 1 == DEGREE ? 0 : rear_ + 1;
    return result;
  }

 private:
  static constexpr int DEGREE = 31, SEPARATION = 3;
  std::uint32_t state_[DEGREE];
  int front_, rear_;
};
