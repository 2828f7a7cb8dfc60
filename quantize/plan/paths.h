// Which code runs for an image: the histogram's path and the mapping's,
// chosen here and nowhere else. The pipeline and the library ask before
// the reading (whether the histogram starts while the rows arrive, whether
// a caller's pixels are read in place, whether the whole image is mapped
// before it is written), the palette before the histogram (whether each
// pixel's colour is kept as a position), and the mapping once the
// histogram is known. Every path gives the same indices; only the speed
// and the memory differ.
#pragma once
#include <cstdint>

// Two bytes a pixel, whose pages cost more than the searches they save on a
// large image of few colours: larger images go without positions.
constexpr std::uint64_t POSITIONS_MAX_PIXELS = std::uint64_t{1} << 20;

enum class histogram_path {
  ONE_THREAD,       // histogram/precision_lowering.cpp
  TEAM,             // histogram/team_count.cpp
  TEAM_HEAD_START,  // the same, its first count made while the rows arrive
};

enum class mapping_path {
  DIFFUSED,           // one thread, the error passed on from pixel to pixel
  ROWS,               // one thread, each pixel through the mapper's tables
  BY_POSITIONS,       // one thread, each colour met searched once, each pixel by its position
  TEAM_BY_POSITIONS,  // the same on the team
  TEAM_BY_SAMPLES,    // each colour met searched once, each pixel by its samples
  TEAM_BY_KEY,        // each colour met searched once, each pixel through a table by colour
  TEAM_ROWS,          // each thread its rows, with tables of its own
};

struct image_paths {
  histogram_path histogram;
  // The histogram keeps each pixel's colour as a position among the
  // colours met (when they fit as read).
  bool positions;
  // Before the histogram: DIFFUSED, ROWS or TEAM_ROWS (see mapping_path_for).
  mapping_path mapping;

  bool maps_on_team() const { return mapping >= mapping_path::TEAM_BY_POSITIONS; }
};

// The paths of an image of `pixels` in `height` rows, with diffusion or
// without, on a team of `threads` (1: the calling thread alone).
image_paths choose_paths(std::uint64_t pixels, std::uint32_t height, bool floyd, unsigned threads);

// What the histogram left for the mapping.
struct histogram_facts {
  bool positions;   // each pixel's colour as a position among the colours met
  bool colors_met;  // the histogram's colours
  // Every colour met opaque, at a precision of 63 or less: a table of
  // (maxval + 1)^3 bytes holds their answers.
  bool small_opaque;
};

// The mapping's path, from the one chosen before the histogram, `threads`
// now free for it, and what the histogram left. A path that cannot have
// its memory takes TEAM_ROWS on a team, ROWS on one thread.
mapping_path mapping_path_for(bool floyd, unsigned threads, std::uint32_t height, const histogram_facts &known);
