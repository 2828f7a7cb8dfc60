#include "quantize/plan/paths.h"

namespace {

// Diffusion is one chain from pixel to pixel and stays on one thread.
bool on_team(bool floyd, unsigned threads, std::uint32_t height) { return !floyd && threads > 1 && height > 1; }

}  // namespace

image_paths choose_paths(std::uint64_t pixels, std::uint32_t height, bool floyd, unsigned threads) {
  image_paths p;
  p.positions = !floyd && pixels <= POSITIONS_MAX_PIXELS;
  // The head start counts as the rows arrive, before any position is known.
  p.histogram = threads <= 1 ? histogram_path::ONE_THREAD
                : p.positions ? histogram_path::TEAM
                              : histogram_path::TEAM_HEAD_START;
  p.mapping = floyd ? mapping_path::DIFFUSED : on_team(floyd, threads, height) ? mapping_path::TEAM_ROWS : mapping_path::ROWS;
  return p;
}

mapping_path mapping_path_for(bool floyd, unsigned threads, std::uint32_t height, const histogram_facts &known) {
  if (floyd) return mapping_path::DIFFUSED;
  if (!on_team(floyd, threads, height))
    return known.positions && known.colors_met ? mapping_path::BY_POSITIONS : mapping_path::ROWS;
  if (!known.colors_met) return mapping_path::TEAM_ROWS;
  if (known.positions) return mapping_path::TEAM_BY_POSITIONS;
  return known.small_opaque ? mapping_path::TEAM_BY_SAMPLES : mapping_path::TEAM_BY_KEY;
}
