// The best-quality mode: the palette chosen from every colour as read,
// median cut refined by weighted k-means rounds in the look space
// (space.h), and every pixel mapped at full precision, with or without a
// diffusion whose error keeps its fractions and is clamped.
#pragma once
#include <cstdint>
#include <vector>

#include "base/messages.h"
#include "base/thread_team.h"
#include "quantize/best/space.h"
#include "quantize/color.h"
#include "quantize/mapping/map_pixels.h"
#include "quantize/mediancut/palette_order.h"

namespace best {

// Every distinct colour of an image with its pixel count, fully transparent
// colours counted as one, ordered by color_key. An image of more than
// MAX_COLOURS colours is counted in cells: at the most bits a sample
// (`bits`, 8 for the colours themselves) at which its cells are at most so
// many, each cell's colour its samples' bits repeated (cell_colour).
struct histogram {
  std::vector<rgba_pixel> colors;
  std::vector<std::uint64_t> counts;
  int bits = 8;
  std::uint64_t pixels() const;
};

// The histogram's bound, which bounds the memory and the time of the
// palette's rounds on an image of millions of colours; photographs of a few
// megapixels hold a few hundred thousand.
constexpr std::size_t MAX_COLOURS = std::size_t{1} << 18;

// A colour's cell at `bits` a sample: each sample's top bits (a colour whose
// alpha goes to 0 is the fully transparent one), and the colour that stands
// for a cell: its bits repeated down, so that the lowest cell of a sample
// is 0 and the highest 255.
inline rgba_pixel colour_cell(rgba_pixel c, int bits) {
  const auto mask = static_cast<std::uint8_t>(0xFF00u >> bits);
  return canonical(rgba_pixel{static_cast<std::uint8_t>(c.r & mask), static_cast<std::uint8_t>(c.g & mask),
                              static_cast<std::uint8_t>(c.b & mask), static_cast<std::uint8_t>(c.a & mask)});
}
rgba_pixel cell_colour(rgba_pixel cell, int bits);

// On a team (null: this thread) the rows are counted in parts and the
// counts added: integer sums, the same for any split, and the same cells.
// `max_colours` (at least 16) is MAX_COLOURS but in tests.
histogram count_colors(rgba_view image, thread_team *team = nullptr, std::size_t max_colours = MAX_COLOURS);

// The palette median cut gives: while there are fewer than `size` boxes,
// the box of largest weighted squared error (in look space) is cut across
// the coordinate of largest weighted variance at its weighted mean. Each
// entry is its box's premultiplied mean. Fewer entries when every box is
// one colour.
std::vector<rgba_pixel> median_cut(const histogram &h, int size);

// The entry whose look is nearest, lowest index on a tie.
class nearest_search {
 public:
  explicit nearest_search(const std::vector<rgba_pixel> &palette);
  // `hint`: an entry likely near, where the search starts.
  int find(const look &x, int hint) const;
  int find(const look &x) const;

 private:
  double key(const look &x) const;

  // The entries are ordered by their projection on the palette's widest
  // direction in the weighted space, a unit vector there: the gap between
  // two keys squared is at most the distance of the two looks, and the
  // search stops on each side where that gap alone passes the best.
  double axis_[4] = {0, 0, 0, 0};
  std::vector<look> looks_;     // in key order
  std::vector<double> keys_;    // ascending
  std::vector<int> index_;           // the palette index of each
  std::vector<int> rank_;            // the position of each palette index
};

// Sum over the histogram of count times the distance to the nearest entry.
double objective(const histogram &h, const std::vector<rgba_pixel> &palette);

// The premultiplied mean of colours with their weights (8-bit, rounded); a
// mean whose alpha rounds to 0 is (0, 0, 0, 0).
struct colour_sum {
  std::uint64_t n = 0, a = 0, ra = 0, ga = 0, ba = 0;
  void add(rgba_pixel c, std::uint64_t count);
  rgba_pixel mean() const;
};

// Lloyd rounds from `palette`: each colour goes to its nearest entry, each
// entry moves to its colours' mean, an entry left without colours moves to
// the colour that costs most. Keeps the palette of lowest objective seen
// (never above the one given), then drops the entries no colour is nearest
// to. Stops after `rounds` or when a round gains less than `least_gain` of
// the objective.
// On a team the colours are assigned in chunks of ASSIGN_CHUNK, and the
// objective summed in colour order after, as on one thread.
std::vector<rgba_pixel> refine(const histogram &h, std::vector<rgba_pixel> palette, int rounds,
                               double least_gain, thread_team *team = nullptr);
constexpr std::size_t ASSIGN_CHUNK = 4096;

// The rounds the mode runs, and the least gain of a round that goes on: a
// large palette gains less from the last ones, whose searches cost it more.
constexpr int REFINE_ROUNDS = 16;
constexpr int refine_rounds(int palette_size) { return palette_size > 64 ? 5 : REFINE_ROUNDS; }
constexpr double refine_least_gain(int palette_size) { return palette_size > 64 ? 1e-3 : 1e-4; }

// The palette in file order: translucent entries first by alpha, then the
// opaque ones by luma; `slot` gets the file index of each entry.
palette_record file_palette(const std::vector<rgba_pixel> &palette, std::vector<int> &slot);

// The whole mode for one image: palette (in file order) and then indices.
struct chosen {
  palette_record record;
  std::vector<rgba_pixel> colors;  // record.colors[0..size)
};
chosen choose_palette(rgba_view image, int ncolors, const message_sink &progress, thread_team *team = nullptr);

// Maps the rows into the sink, with or without diffusion; the image stays
// as read. Returns 0 or a sink's result. Like choose_palette, throws
// std::bad_alloc when memory runs out (the pipeline turns it into a stage
// status).
// Without diffusion, on a team of more than one and into stable rows, the
// rows are mapped in chunks of MAP_CHUNK_ROWS and handed on in order after:
// each pixel's entry is its nearest, whoever maps it.
int map_image(rgba_view image, const chosen &palette, bool floyd, const index_sink &sink,
              thread_team *team = nullptr);
constexpr std::uint32_t MAP_CHUNK_ROWS = 16;

// The diffusion's limit on a sample's carried error, in 1/256 of a sample,
// and the eighths of a pixel's error that it passes on: the rest is let go,
// so that the error dies out in flat areas instead of wandering. A large
// palette, whose entries lie close, needs less of it.
constexpr std::int32_t ERROR_LIMIT = 16 * 256;
constexpr std::int32_t error_kept(int palette_size) { return palette_size > 64 ? 6 : 7; }

// zlib's search for the mode's image data, in earlier strings tried for
// each (4096: level 9's own). Nearest-entry rows of a large image repeat
// runs that level 9 tries again and again: from 2 MP on, a search of 768
// halves the time of the write for files about 0.2% larger at 256 colours
// and about 1% at 16.
constexpr std::uint64_t SHORT_SEARCH_PIXELS = std::uint64_t{1} << 21;
constexpr int deflate_chain(std::uint64_t pixels) { return pixels >= SHORT_SEARCH_PIXELS ? 768 : 4096; }

}  // namespace best
