#include "quantize/map_pixels.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "quantize/exit_codes.h"
#include "rwpng/alloc.h"
#include "rwpng/report.h"

std::int32_t nearest_color(const color_hist_entry *colormap, std::int32_t palette_size,
                           rgba_pixel p) {
  std::int32_t best = 0;
  std::int32_t best_dist = 2000000000;
  for (std::int32_t i = 0; i < palette_size; ++i) {
    const rgba_pixel m = colormap[i].color;
    std::int32_t dr = p.r - m.r, dg = p.g - m.g, db = p.b - m.b, da = p.a - m.a;
    std::int32_t dist = dr * dr + dg * dg + db * db + da * da;
    if (dist < best_dist) {
      best = i;
      best_dist = dist;
    }
  }
  return best;
}

namespace {

// Per channel, the current and next row of diffusion errors: width + 2
// entries, entry k belonging to column k - 1.
struct error_rows {
  std::int32_t *cur[4];
  std::int32_t *next[4];
};

void alloc_error_rows(error_rows &rows, std::size_t entries) {
  for (int c = 0; c < 4; ++c) {
    rows.cur[c] = static_cast<std::int32_t *>(ombrette_alloc_array(entries, sizeof(std::int32_t)));
    rows.next[c] =
        rows.cur[c] == nullptr
            ? nullptr
            : static_cast<std::int32_t *>(ombrette_alloc_array(entries, sizeof(std::int32_t)));
    if (rows.next[c] == nullptr)
      report_and_exit(EXIT_NOMEM_ERROR_ROWS, "  out of memory allocating a row\n");
  }
}

void free_error_rows(error_rows &rows) {
  for (int c = 0; c < 4; ++c) {
    ombrette_free(rows.cur[c]);
    ombrette_free(rows.next[c]);
  }
}

// The random start of the first row, drawn from a generator seeded for this
// file with the time and the process id.
void seed_error_rows(error_rows &rows, std::size_t entries) {
  std::srand(static_cast<std::uint32_t>(std::time(nullptr)) ^
             static_cast<std::uint32_t>(getpid()));
  for (std::size_t k = 0; k < entries; ++k)
    for (int c = 0; c < 4; ++c) rows.cur[c][k] = std::rand() % 2048 - 1024;
}

inline std::int32_t clamp_sample(std::int32_t s, std::int32_t maxval) {
  return s < 0 ? 0 : (s > maxval ? maxval : s);
}

}  // namespace

int map_image_colors(rwpng_image *img, std::uint8_t **index_rows,
                     const color_hist_entry *colormap, std::int32_t palette_size,
                     unsigned maxval, const std::int32_t remap[256], color_hash_table &cache,
                     bool floyd, bool verbose) {
  const std::int32_t width = static_cast<std::int32_t>(img->width);
  const std::int32_t height = static_cast<std::int32_t>(img->height);
  const std::size_t entries = static_cast<std::size_t>(width) + 2;
  const std::int32_t max = static_cast<std::int32_t>(maxval);

  error_rows err{};
  if (floyd) {
    alloc_error_rows(err, entries);
    seed_error_rows(err, entries);
  }
  bool use_cache = true;
  bool fs_direction = true;
  int status = 0;

  for (std::int32_t y = 0; y < height && status == 0; ++y) {
    auto *row = reinterpret_cast<rgba_pixel *>(img->row_pointers[y]);
    std::uint8_t *out = img->interlace_method != 0 ? index_rows[y] : img->index_pixels;
    if (floyd)
      for (int c = 0; c < 4; ++c)
        for (std::size_t k = 0; k < entries; ++k) err.next[c][k] = 0;

    const bool forward = !floyd || fs_direction;
    for (std::int32_t i = 0; i < width; ++i) {
      const std::int32_t j = forward ? i : width - 1 - i;
      rgba_pixel p = row[j];
      if (floyd) {
        std::int32_t s[4] = {p.r, p.g, p.b, p.a};
        for (int c = 0; c < 4; ++c) s[c] = clamp_sample(s[c] + err.cur[c][j + 1] / FS_SCALE, max);
        p = rgba_pixel{static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]),
                       static_cast<std::uint8_t>(s[2]), static_cast<std::uint8_t>(s[3])};
        row[j] = p;
      }
      std::int64_t found = color_hash_lookup(cache, p);
      std::int32_t ind;
      if (found >= 0) {
        ind = static_cast<std::int32_t>(found);
      } else {
        ind = nearest_color(colormap, palette_size, p);
        if (use_cache && !color_hash_add(cache, p, ind)) {
          use_cache = false;
          if (verbose) report("  out of memory adding to hash table, proceeding without it\n");
        }
      }
      if (floyd) {
        const rgba_pixel m = colormap[ind].color;
        const std::int32_t d[4] = {p.r - m.r, p.g - m.g, p.b - m.b, p.a - m.a};
        // Ahead in this row, and below behind, below, below ahead.
        const std::int32_t ahead = forward ? j + 2 : j;
        const std::int32_t behind = forward ? j : j + 2;
        for (int c = 0; c < 4; ++c) {
          const std::int32_t e = d[c] * FS_SCALE;
          err.cur[c][ahead] += e * 7 / 16;
          err.next[c][behind] += e * 3 / 16;
          err.next[c][j + 1] += e * 5 / 16;
          err.next[c][ahead] += e / 16;
        }
      }
      out[j] = static_cast<std::uint8_t>(remap[ind]);
    }
    if (floyd) {
      for (int c = 0; c < 4; ++c) {
        std::int32_t *t = err.cur[c];
        err.cur[c] = err.next[c];
        err.next[c] = t;
      }
      fs_direction = !fs_direction;
    }
    if (img->interlace_method == 0) status = rwpng_write_image_next_row(img);
  }

  color_hash_free(cache);
  if (floyd) free_error_rows(err);
  return status;
}
