// Told the name of each stage of a conversion as it ends, for the
// benchmark's timers. Empty by default: then it does nothing.
#pragma once

struct stage_hook {
  void (*done)(void *user, const char *stage) = nullptr;
  void *user = nullptr;

  void operator()(const char *stage) const {
    if (done != nullptr) done(user, stage);
  }
};
