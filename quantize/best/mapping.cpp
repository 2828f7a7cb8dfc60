// The best-quality mode's mapping: each pixel's nearest entry at full
// precision, with or without the clamped diffusion.
#include <algorithm>

#include "quantize/best/best.h"
#include "quantize/best/table.h"

namespace best {

namespace {

// Each colour's slot, found once: the colours of the image that the
// mapping meets again and again. Started again empty when it would hold
// more than SLOT_CACHE_COLOURS, so that an image of millions of colours
// costs no more memory than that (every slot is the nearest entry's
// whatever the cache holds).
constexpr std::size_t SLOT_CACHE_COLOURS = std::size_t{1} << 18;

class slot_cache {
 public:
  explicit slot_cache(const nearest_search &search) : search_(search) {}
  std::uint8_t slot(rgba_pixel p) {
    const std::uint32_t key = color_key(canonical(p));
    if (table_.size() >= SLOT_CACHE_COLOURS) table_ = keyed_table<std::int16_t>{1 << 16};
    std::int16_t &s = table_.at(key);
    if (s == 0) {
      hint_ = search_.find(look_of(canonical(p)), hint_);
      s = static_cast<std::int16_t>(hint_ + 1);
    }
    return static_cast<std::uint8_t>(s - 1);
  }

 private:
  const nearest_search &search_;
  keyed_table<std::int16_t> table_{1 << 16};
  int hint_ = 0;
};

std::int32_t clamp_error(std::int32_t e) {
  return e > ERROR_LIMIT ? ERROR_LIMIT : e < -ERROR_LIMIT ? -ERROR_LIMIT : e;
}

}  // namespace

int map_image(rgba_view image, const chosen &palette, bool floyd, const index_sink &sink, thread_team *team) {
  const nearest_search search(palette.colors);
  if (!floyd && team != nullptr && team->size() > 1 && sink.stable_rows && image.height > MAP_CHUNK_ROWS) {
    if (sink.start != nullptr)
      if (int rc = sink.start(sink.user)) return rc;
    const std::uint32_t chunks = (image.height + MAP_CHUNK_ROWS - 1) / MAP_CHUNK_ROWS;
    team->for_each_part(chunks, [&](unsigned c) {
      slot_cache cache(search);
      const std::uint32_t end = std::min(image.height, (c + 1) * MAP_CHUNK_ROWS);
      for (std::uint32_t y = c * MAP_CHUNK_ROWS; y < end; ++y) {
        const rgba_pixel *row = image.rows[y];
        std::uint8_t *out = sink.row(sink.user, y);
        for (std::uint32_t x = 0; x < image.width; ++x) out[x] = cache.slot(row[x]);
      }
    });
    if (sink.row_done != nullptr)
      for (std::uint32_t y = 0; y < image.height; ++y)
        if (int rc = sink.row_done(sink.user, y)) return rc;
    return 0;
  }
  const std::int32_t kept = error_kept(palette.record.size);
  const std::uint32_t width = image.width;
  // Errors in 1/256 of a sample, for this row and the next, with a pixel
  // of margin on either side; each holds sixteenths of the errors passed on.
  std::vector<std::int32_t> here, next;
  if (floyd) {
    here.assign((std::size_t{width} + 2) * 4, 0);
    next.assign((std::size_t{width} + 2) * 4, 0);
  }
  if (sink.start != nullptr)
    if (int rc = sink.start(sink.user)) return rc;
  // Without diffusion the pixels' own colours, with it the adjusted ones.
  slot_cache cache(search);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const rgba_pixel *row = image.rows[y];
    std::uint8_t *out = sink.row(sink.user, y);
    if (!floyd) {
      for (std::uint32_t x = 0; x < width; ++x) out[x] = cache.slot(row[x]);
    } else {
      std::fill(next.begin(), next.end(), 0);
      const bool forward = y % 2 == 0;
      for (std::uint32_t i = 0; i < width; ++i) {
        const std::uint32_t x = forward ? i : width - 1 - i;
        std::int32_t *e = &here[(std::size_t{x} + 1) * 4];
        const std::uint8_t samples[4] = {row[x].r, row[x].g, row[x].b, row[x].a};
        std::int32_t want[4];
        std::uint8_t target[4];
        for (int k = 0; k < 4; ++k) {
          // The sixteenths, rounded to the nearest 1/256 of a sample.
          const std::int32_t carried = clamp_error((e[k] + (e[k] >= 0 ? 8 : -7)) / 16);
          want[k] = samples[k] * 256 + carried;
          const std::int32_t t = (want[k] + 128) >> 8;
          target[k] = static_cast<std::uint8_t>(t < 0 ? 0 : t > 255 ? 255 : t);
        }
        out[x] = cache.slot(rgba_pixel{target[0], target[1], target[2], target[3]});
        const rgba_pixel c = palette.colors[out[x]];
        const std::int32_t got[4] = {c.r, c.g, c.b, c.a};
        // Floyd-Steinberg's shares, towards the scan's direction.
        const int ahead = forward ? 4 : -4;
        for (int k = 0; k < 4; ++k) {
          const std::int32_t err = clamp_error((want[k] - got[k] * 256) * kept / 8);
          e[ahead + k] += 7 * err;
          std::int32_t *below = &next[(std::size_t{x} + 1) * 4 + k];
          below[-ahead] += 3 * err;
          below[0] += 5 * err;
          below[ahead] += err;
        }
      }
      here.swap(next);
    }
    if (sink.row_done != nullptr)
      if (int rc = sink.row_done(sink.user, y)) return rc;
  }
  return 0;
}

}  // namespace best
