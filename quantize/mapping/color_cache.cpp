/*
 * An open-addressed table of 64-bit slots, the colour in the high half and its value in the low,
 * probed linearly from a hashed slot. Additions double the table and move its entries over; at the
 * largest size they are dropped while lookups go on. Staying at most half full leaves an empty
 * slot to end each probe.
 */
#include "quantize/mapping/color_cache.h"

#include "base/alloc.h"

namespace {

std::uint64_t *new_slots(std::uint32_t count) {
  auto *slots = static_cast<std::uint64_t *>(ombrette_alloc_array(count, sizeof(std::uint64_t)));
  if (slots != nullptr)
    for (std::uint32_t i = 0; i < count; ++i) slots[i] = COLOR_CACHE_EMPTY;
  return slots;
}

void insert(std::uint64_t *slots, std::uint32_t mask, std::uint64_t entry) {
  std::uint32_t i = color_cache_slot(static_cast<std::uint32_t>(entry >> 32), mask);
  while (slots[i] != COLOR_CACHE_EMPTY) i = (i + 1) & mask;
  slots[i] = entry;
}

}  // namespace

bool color_cache_alloc(color_cache &cache, std::uint32_t expected) {
  // Doubles until half the slots can hold the expected colours: 512 keep 1024 slots, 513 take
  // 2048.
  std::uint32_t size = COLOR_CACHE_FIRST_SLOTS;
  while (size < COLOR_CACHE_MAX_SLOTS && size / 2 < expected) size *= 2;
  cache = color_cache{new_slots(size), size - 1, 0};
  return cache.slots != nullptr;
}

void color_cache_free(color_cache &cache) {
  ombrette_free(cache.slots);
  cache.slots = nullptr;
}

bool color_cache_add(color_cache &cache, std::uint32_t key, std::int32_t value) {
  const std::uint32_t size = cache.mask + 1;
  if (2 * (cache.used + 1) > size) {  // keep the table at most half full
    if (size >= COLOR_CACHE_MAX_SLOTS) return true;  // full: later searches repeat
    std::uint64_t *grown = new_slots(2 * size);
    if (grown == nullptr) return false;
    // A slot depends on the mask, so entries are hashed anew, not copied in place.
    for (std::uint32_t i = 0; i < size; ++i)
      if (cache.slots[i] != COLOR_CACHE_EMPTY) insert(grown, 2 * size - 1, cache.slots[i]);
    ombrette_free(cache.slots);
    cache.slots = grown;
    cache.mask = 2 * size - 1;
  }
  insert(cache.slots, cache.mask, std::uint64_t{key} << 32 | static_cast<std::uint32_t>(value));
  ++cache.used;
  return true;
}
