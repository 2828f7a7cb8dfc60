// A whole indexed image to a PNG stream, for the benchmark's floor and the
// tests: the writer that the conversion uses, on indices given.
#pragma once
#include <cstdint>
#include <cstdio>

#include "rwpng/rwpng.h"

// Writes a whole indexed image to `out` with the record's size, bit depth,
// interlace method, palette and metadata. Returns 0 or the writer's code.
int write_indexed_image(std::FILE *out, rwpng_image *img, std::uint8_t *const *rows);
