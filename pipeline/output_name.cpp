/*
 * Builds the output name in the caller's fixed buffer, without allocating.
 */
#include "pipeline/output_name.h"

#include <cstdio>
#include <cstring>

void derive_output_name(const char *input_name, const char *output_suffix, char out[OUTPUT_NAME_SIZE],
                        bool *truncated) {
  std::size_t len = std::strlen(input_name);
  *truncated = len > static_cast<std::size_t>(MAX_BASE_LENGTH);
  if (*truncated) len = MAX_BASE_LENGTH;
  // Tested after the cut, on what is kept: "photo.png" keeps 5 characters and becomes
  // "photo-fs8.png".
  if (len >= 4 && std::memcmp(input_name + len - 4, ".png", 4) == 0) len -= 4;
  std::memcpy(out, input_name, len);
  std::snprintf(out + len, static_cast<std::size_t>(OUTPUT_NAME_SIZE) - len, "%s", output_suffix);
}
