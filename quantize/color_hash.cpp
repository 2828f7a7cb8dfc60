#include "quantize/color_hash.h"

#include "quantize/exit_codes.h"
#include "rwpng/alloc.h"
#include "rwpng/report.h"

color_hash_table color_hash_alloc() {
  auto **buckets = static_cast<color_hash_node **>(
      ombrette_alloc_array(COLOR_HASH_SIZE, sizeof(color_hash_node *)));
  if (buckets == nullptr)
    report_and_exit(EXIT_NOMEM_HASH_TABLE, "  out of memory allocating hash table\n");
  for (int i = 0; i < COLOR_HASH_SIZE; ++i) buckets[i] = nullptr;
  return color_hash_table{buckets};
}

std::int64_t color_hash_lookup(const color_hash_table &table, rgba_pixel p) {
  for (const color_hash_node *n = table.buckets[color_hash(p)]; n != nullptr; n = n->next)
    if (same_color(n->color, p)) return n->value;
  return -1;
}

bool color_hash_add(color_hash_table &table, rgba_pixel p, std::int64_t value) {
  auto *node = static_cast<color_hash_node *>(ombrette_alloc(sizeof(color_hash_node)));
  if (node == nullptr) return false;
  int bucket = color_hash(p);
  *node = color_hash_node{p, value, table.buckets[bucket]};
  table.buckets[bucket] = node;
  return true;
}

void color_hash_free(color_hash_table &table) {
  if (table.buckets == nullptr) return;
  for (int i = 0; i < COLOR_HASH_SIZE; ++i) {
    color_hash_node *n = table.buckets[i];
    while (n != nullptr) {
      color_hash_node *next = n->next;
      ombrette_free(n);
      n = next;
    }
  }
  ombrette_free(table.buckets);
  table.buckets = nullptr;
}

color_hist_entry *color_hist_compute(rgba_pixel *const *rows, std::int32_t width,
                                     std::int32_t height, std::int32_t max_colors,
                                     std::int32_t *out_count) {
  color_hash_table table = color_hash_alloc();
  *out_count = 0;
  for (std::int32_t y = 0; y < height; ++y) {
    const rgba_pixel *row = rows[y];
    for (std::int32_t x = 0; x < width; ++x) {
      rgba_pixel p = row[x];
      int bucket = color_hash(p);
      color_hash_node *n = table.buckets[bucket];
      while (n != nullptr && !same_color(n->color, p)) n = n->next;
      if (n != nullptr) {
        ++n->value;
        continue;
      }
      if (++*out_count > max_colors) {
        color_hash_free(table);
        return nullptr;
      }
      if (!color_hash_add(table, p, 1))
        report_and_exit(EXIT_NOMEM_HASH_NODE, "  out of memory computing hash table\n");
    }
  }
  color_hist_entry *hist = color_hash_to_hist(table, max_colors);
  color_hash_free(table);
  return hist;
}

color_hist_entry *color_hash_to_hist(const color_hash_table &table, std::int32_t max_colors) {
  auto *hist = static_cast<color_hist_entry *>(
      ombrette_alloc_array(static_cast<std::size_t>(max_colors), sizeof(color_hist_entry)));
  if (hist == nullptr)
    report_and_exit(EXIT_NOMEM_HISTOGRAM, "  out of memory generating histogram\n");
  std::int32_t k = 0;
  for (int i = 0; i < COLOR_HASH_SIZE; ++i)
    for (const color_hash_node *n = table.buckets[i]; n != nullptr; n = n->next)
      hist[k++] = color_hist_entry{n->color, n->value};
  return hist;
}
