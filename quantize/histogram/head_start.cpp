// The histogram's head start: the team's count made while the rows arrive.
#include "quantize/histogram/team_parts.h"

using namespace histogram_detail;

void histogram_head_start::state::count(void *user) {
  auto *s = static_cast<state *>(user);
  const kernels &k = cpu_kernels();
  for (;;) {
    s->fit = run_attempt(s->parts, s->all, s->attempt, s->level, s->image, nullptr, s->team, k);
    if (s->fit || parts_status(s->parts) != STAGE_OK || s->read_cut_short()) return;
    s->level.lower();
    ++s->lowered;
  }
}

histogram_head_start::histogram_head_start(thread_team &team) {
  if (void *room = ombrette_alloc(sizeof(state))) s_ = new (room) state(team);
}

histogram_head_start::state *histogram_head_start::counted() const {
  return s_ != nullptr && s_->counted ? s_ : nullptr;
}

histogram_head_start::~histogram_head_start() {
  if (s_ == nullptr) return;
  end(false);
  s_->~state();
  ombrette_free(s_);
}

void histogram_head_start::start(rgba_view image) {
  if (s_ == nullptr || s_->running || image.width == 0 || image.height == 0) return;
  s_->image = image;
  if (!s_->parts.make(parts_for(image.pixels(), s_->team), image.pixels()) ||
      !s_->all.allocate(image.pixels(), cpu_kernels()))
    return;
  // With one part its own count is the whole count.
  if (s_->parts.count > 1 && s_->seen.allocate()) s_->attempt.seen = &s_->seen;
  s_->attempt.arriving = &s_->arriving;
  s_->running = s_->team.start_task(state::count, s_);
}

void histogram_head_start::rows_ready(std::uint32_t rows) {
  if (s_ == nullptr || !s_->running) return;
  // Told in groups of rows, so that the reader does not wake the counting
  // threads for every row.
  constexpr std::uint32_t GROUP = 64;
  if (rows % GROUP != 0 && rows != s_->image.height) return;
  std::lock_guard<std::mutex> hold(s_->arriving.lock);
  s_->arriving.ready = rows;
  s_->arriving.more.notify_all();
}

void histogram_head_start::end(bool ok) {
  if (s_ == nullptr || !s_->running) return;
  {
    std::lock_guard<std::mutex> hold(s_->arriving.lock);
    s_->arriving.ended = true;
    s_->arriving.more.notify_all();
  }
  s_->team.wait_task();
  s_->running = false;
  s_->counted = ok && s_->arriving.ready == s_->image.height && s_->fit;
}
