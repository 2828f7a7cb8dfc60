// The tests' pseudo-random numbers: a linear congruential generator (the
// constants of Numerical Recipes) whose every value is its new state; the
// high bits vary most.
#pragma once
#include <cstdint>

struct test_random {
  std::uint32_t state;
  std::uint32_t next() { return state = state * 1664525u + 1013904223u; }
};
