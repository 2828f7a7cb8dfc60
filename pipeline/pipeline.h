// One image from a PNG stream to a palette PNG stream: decode, quantize,
// encode. The caller opens and closes the streams.
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/codes.h"
#include "base/messages.h"
#include "base/stage_hook.h"

struct convert_settings {
  std::int32_t ncolors = 256;  // 2..256
  bool floyd = true;           // Floyd-Steinberg diffusion, or nearest colour alone
  bool best = false;           // the best-quality mode's palette and mapping (quantize/best/)
  std::uint32_t seed = 0;      // the diffusion's random start
  message_sink progress;       // what -verbose prints
  message_sink errors;         // failures and warnings, always
  const char *output_name = "stdout";  // names the output in a message
  std::uint64_t max_pixels = 0;  // a larger image is refused (26) before its pixels are allocated; 0: any
  int compression_level = 9;     // zlib's level for the output, 1 to 9
  unsigned threads = 1;          // threads of the call (counting, mapping without diffusion, encoding); 0: one per processor

  // For the benchmark: told of each stage as it ends ("read", "histogram",
  // "mediancut", "remap", "map", "write"). With `whole_image` every row is
  // mapped before the first is written, so that mapping and writing can be
  // timed apart; the bytes are the same.
  stage_hook stage;
  bool whole_image = false;
};

// What a conversion tells besides its result.
struct convert_report {
  bool interlaced = false;            // the output is interlaced (known once the header was read)
  bool libpng_out_of_memory = false;  // libpng's failure was a failed allocation of its own
  char libpng_message[256] = "";      // libpng's message for its first error, "" for none
};

// Reads one PNG from `in` and writes its palette PNG to `out`. Returns 0, a
// file's failure code or a stage status (base/codes.h); the messages have
// gone to the sinks.
int convert_stream(std::FILE *in, std::FILE *out, const convert_settings &settings,
                   convert_report *report = nullptr);

// The two lines that name the compiled-with and in-use versions of libpng
// and zlib.
void report_versions(const message_sink &sink);
