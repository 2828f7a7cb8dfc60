// Time of each stage of one conversion, as the pipeline runs them: read,
// histogram passes (with the precision lowering), median cut, palette
// ordering, mapping (every row before the first is written) and write.
//   stage-times [-best] [-ordered] [-colors N] [-rounds R] [-threads T] [-overlapped] INPUT...
// With -overlapped the rows go to the encoder as they are mapped, as in a
// real conversion (on a thread of its own when there are threads to
// spare), and "map" then holds the writing too.
// With several inputs the times are their sums. Each round converts every
// input once, in one process; the round with the least total is printed, so
// that with more than one round the figures are those of a warm process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pipeline/pipeline.h"

namespace {
using clock_type = std::chrono::steady_clock;

struct stages {
  double read = 0, histogram = 0, cut = 0, order = 0, mapping = 0, write = 0;
  unsigned maxval = 255;
  long long colors = 0;
  double total() const { return read + histogram + cut + order + mapping + write; }
};

// The pipeline's stage hook: the time since the last stage ended goes to
// the stage that just ended.
struct timer {
  stages &s;
  clock_type::time_point t0 = clock_type::now();

  static void done(void *user, const char *stage) {
    auto *t = static_cast<timer *>(user);
    const auto now = clock_type::now();
    const double seconds = std::chrono::duration<double>(now - t->t0).count();
    t->t0 = now;
    stages &s = t->s;
    double *slot = std::strcmp(stage, "read") == 0        ? &s.read
                   : std::strcmp(stage, "histogram") == 0 ? &s.histogram
                   : std::strcmp(stage, "mediancut") == 0 ? &s.cut
                   : std::strcmp(stage, "remap") == 0     ? &s.order
                   : std::strcmp(stage, "map") == 0       ? &s.mapping
                                                          : &s.write;
    *slot += seconds;
  }
};

// The final precision and the colour count, from the progress messages.
void progress(void *user, const char *text) {
  auto *s = static_cast<stages *>(user);
  unsigned from = 0, to = 0;
  long long colors = 0;
  if (std::sscanf(text, "  scaling colors from maxval=%u to maxval=%u", &from, &to) == 2) s->maxval = to;
  else if (std::sscanf(text, "%lld colors found", &colors) == 1) s->colors += colors;
}

bool convert(const char *path, int ncolors, bool floyd, bool best_mode, unsigned threads, bool overlapped, stages &s) {
  std::FILE *in = std::fopen(path, "rb");
  if (in == nullptr) return false;
  std::FILE *out = std::fopen("/dev/null", "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  timer t{s};
  s.maxval = 255;
  convert_settings settings;
  settings.ncolors = ncolors;
  settings.threads = threads;
  settings.floyd = floyd;
  settings.best = best_mode;
  settings.progress = message_sink{progress, &s};
  settings.stage = stage_hook{timer::done, &t};
  settings.whole_image = !overlapped;  // map every row, then write them
  const int rc = convert_stream(in, out, settings);
  std::fclose(in);
  std::fclose(out);
  return rc == 0;
}
}  // namespace

int main(int argc, char **argv) {
  int ncolors = 256, rounds = 1;
  unsigned threads = 1;
  bool floyd = true, overlapped = false, best_mode = false;
  int a = 1;
  for (; a < argc && argv[a][0] == '-'; ++a) {
    if (std::strcmp(argv[a], "-ordered") == 0) floyd = false;
    else if (std::strcmp(argv[a], "-colors") == 0 && a + 1 < argc) ncolors = std::atoi(argv[++a]);
    else if (std::strcmp(argv[a], "-rounds") == 0 && a + 1 < argc) rounds = std::atoi(argv[++a]);
    else if (std::strcmp(argv[a], "-threads") == 0 && a + 1 < argc) threads = static_cast<unsigned>(std::atoi(argv[++a]));
    else if (std::strcmp(argv[a], "-overlapped") == 0) overlapped = true;
    else if (std::strcmp(argv[a], "-best") == 0) best_mode = true;
    else break;
  }
  if (a == argc || ncolors < 1 || ncolors > 256 || rounds < 1) {
    std::fprintf(stderr, "usage: stage-times [-best] [-ordered] [-colors N] [-rounds R] [-threads T] [-overlapped] INPUT...\n");
    return 2;
  }
  stages best;
  for (int r = 0; r < rounds; ++r) {
    stages s;
    for (int i = a; i < argc; ++i) {
      if (!convert(argv[i], ncolors, floyd, best_mode, threads, overlapped, s)) {
        std::fprintf(stderr, "stage-times: cannot convert %s\n", argv[i]);
        return 1;
      }
    }
    if (r == 0 || s.total() < best.total()) best = s;
  }
  std::printf("ms: read %.3f  histogram %.3f (", 1e3 * best.read, 1e3 * best.histogram);
  if (argc - a == 1) std::printf("maxval %u, %lld colours", best.maxval, best.colors);
  else std::printf("%d inputs, %lld colours", argc - a, best.colors);
  std::printf(")  mediancut %.3f  remap %.3f  map %.3f  write %.3f\n", 1e3 * best.cut, 1e3 * best.order,
              1e3 * best.mapping, 1e3 * best.write);
  return 0;
}
