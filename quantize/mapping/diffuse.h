// The rows of the mapping: every pixel of a row to its palette slot, with
// Floyd-Steinberg error diffusion or without any. The portable rows are in
// diffuse.cpp, their vector variants in kernels/.
#pragma once
#include <cstdint>

#include "quantize/color.h"
#include "quantize/mapping/lookup.h"

constexpr std::int32_t FS_SCALE = 1024;

// The diffusion's errors of one row: width + 2 entries, entry k belonging
// to column k - 1 (0 and width + 1 are margins that take what falls outside
// the image). Errors are in 1/FS_SCALE of a sample step; the four channels
// of an entry lie side by side. The error err = (S - m) * FS_SCALE of a
// pixel is spread as 7/16 ahead, 3/16 below behind, 5/16 below and 1/16
// below ahead; since err is a multiple of 1024, these parts are exactly
// (S - m) times 448, 192, 320 and 64.
// The rows themselves are kernels (kernels/kernels.h).
