#include "base/alloc.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <pthread.h>
#include <sys/mman.h>
#endif

// Linux's huge pages, asked for with madvise (not in WebAssembly, whose
// heap is its own).
#if defined(__linux__) && !defined(__EMSCRIPTEN__) && defined(MADV_HUGEPAGE)
#define OMBRETTE_HUGE_PAGES
namespace {
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
}  // namespace
#endif

// A test build (OMBRETTE_FAULT_INJECTION) counts the allocations of a run and
// can make one of them fail:
//   OMBRETTE_ALLOC_FAIL=N    the Nth allocation returns null
//   OMBRETTE_ALLOC_COUNT=F   the number of allocations is written to F at exit
// The programs themselves are built without it.
#ifdef OMBRETTE_FAULT_INJECTION
namespace {

long alloc_calls = 0;
long alloc_fail_at = -1;
const char *alloc_count_path = nullptr;

void write_alloc_count() {
  if (std::FILE *f = std::fopen(alloc_count_path, "w")) {
    std::fprintf(f, "%ld\n", alloc_calls);
    std::fclose(f);
  }
}

bool injected_failure() {
  static bool configured = false;
  if (!configured) {
    configured = true;
    if (const char *n = std::getenv("OMBRETTE_ALLOC_FAIL")) alloc_fail_at = std::atol(n);
    alloc_count_path = std::getenv("OMBRETTE_ALLOC_COUNT");
    if (alloc_count_path != nullptr) std::atexit(write_alloc_count);
  }
  return ++alloc_calls == alloc_fail_at;
}

}  // namespace
#endif

// The tables of a small image (some hundreds of kilobytes each) come from
// one region of the process, marked for huge pages: a fresh page costs a
// fault each (some microseconds), where one huge page of 2 MiB costs about
// as much as 40 of them, and an image of 256 x 256 pixels takes about 250.
// The region hands out blocks one after another and starts again from its
// beginning once every block is back, its pages kept for the next image.
// A block of ARENA_OPENS or more brings the region in; from then on,
// smaller ones of ARENA_SMALLEST or more use it too. Blocks that do not
// fit, and every block of a build that checks addresses (which must see
// each one), come from malloc.
#ifdef OMBRETTE_HUGE_PAGES
#if defined(__SANITIZE_ADDRESS__)
#define OMBRETTE_NO_ARENA
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define OMBRETTE_NO_ARENA
#endif
#endif
#else
#define OMBRETTE_NO_ARENA
#endif

#ifndef OMBRETTE_NO_ARENA
namespace {

constexpr std::size_t ARENA_BYTES = 2 * HUGE_PAGE;
constexpr std::size_t ARENA_OPENS = std::size_t{128} << 10;
constexpr std::size_t ARENA_SMALLEST = std::size_t{16} << 10;
constexpr std::size_t ARENA_LARGEST = std::size_t{1} << 20;
constexpr std::size_t ARENA_ALIGN = 64;

class arena {
 public:
  constexpr arena() = default;

  // A block of `size`, or null. `dirty` gets how many of its first bytes
  // held an earlier block: the rest were never written.
  void *take(std::size_t size, std::size_t &dirty) {
    dirty = size;
    if (size < ARENA_SMALLEST || size > ARENA_LARGEST) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    if (size < ARENA_OPENS && !opened_) return nullptr;
    char *base = base_.load(std::memory_order_relaxed);
    if (base == nullptr) {
      if (tried_) return nullptr;
      tried_ = true;
      base = map_region();
      if (base == nullptr) return nullptr;
      base_.store(base, std::memory_order_release);
    }
    const std::size_t need = (size + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);
    if (need > ARENA_BYTES - used_) return nullptr;
    void *p = base + used_;
    dirty = touched_ > used_ ? std::min(size, touched_ - used_) : 0;
    used_ += need;
    touched_ = std::max(touched_, used_);
    ++live_;
    opened_ = true;
    return p;
  }

  // False when p is not the region's.
  bool give_back(void *p) {
    char *base = base_.load(std::memory_order_acquire);
    const auto at = reinterpret_cast<std::uintptr_t>(p), first = reinterpret_cast<std::uintptr_t>(base);
    if (base == nullptr || at < first || at - first >= ARENA_BYTES) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (--live_ == 0) used_ = 0;
    return true;
  }

 private:
  // ARENA_BYTES on a boundary of huge pages, or null.
  static char *map_region() {
    void *m = mmap(nullptr, ARENA_BYTES + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(m);
    const auto aligned = (start + HUGE_PAGE - 1) & ~(std::uintptr_t{HUGE_PAGE} - 1);
    if (aligned > start) munmap(m, aligned - start);
    if (start + HUGE_PAGE > aligned) munmap(reinterpret_cast<void *>(aligned + ARENA_BYTES), start + HUGE_PAGE - aligned);
    (void)madvise(reinterpret_cast<void *>(aligned), ARENA_BYTES, MADV_HUGEPAGE);  // small pages if refused
    return reinterpret_cast<char *>(aligned);
  }

  friend void region_before_fork();
  friend void region_after_fork();
  std::mutex lock_;
  std::atomic<char *> base_{nullptr};
  bool tried_ = false;
  bool opened_ = false;
  std::size_t used_ = 0;
  std::size_t touched_ = 0;  // the end of the part ever handed out
  std::size_t live_ = 0;
};

// Set up before any code runs (a constant initialisation, with no guard
// that a fork could find held) and never torn down, so that blocks may come
// back while the process ends.
arena the_region;
static_assert(std::is_trivially_destructible<arena>::value, "the region outlives every block");

// A process that forks while another thread holds the region's lock would
// leave the child's lock held for ever: the lock is taken across a fork and
// let go on both sides, as malloc does with its own.
void region_before_fork() { the_region.lock_.lock(); }
void region_after_fork() { the_region.lock_.unlock(); }
const int fork_handlers = pthread_atfork(region_before_fork, region_after_fork, region_after_fork);

}  // namespace
#endif

namespace {

// A block, and in `dirty` how many of its first bytes may be other than
// zero.
void *allocate(std::size_t size, std::size_t &dirty) {
  dirty = size;
#ifdef OMBRETTE_FAULT_INJECTION
  if (injected_failure()) return nullptr;
#endif
#ifndef OMBRETTE_NO_ARENA
  if (void *p = the_region.take(size, dirty)) return p;
#endif
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void *ombrette_alloc(std::size_t size) {
  std::size_t dirty;
  return allocate(size, dirty);
}

void *ombrette_alloc_zeroed(std::size_t size, std::size_t zero_bytes) {
  std::size_t dirty;
  void *p = allocate(size, dirty);
  if (p != nullptr) std::memset(p, 0, std::min(dirty, zero_bytes));
  return p;
}

void ombrette_free(void *ptr) {
#ifndef OMBRETTE_NO_ARENA
  if (the_region.give_back(ptr)) return;
#endif
  std::free(ptr);
}

void *ombrette_alloc_array(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return ombrette_alloc(count * size);
}

void ombrette_will_fill(void *p, std::size_t bytes) {
#ifdef OMBRETTE_HUGE_PAGES
  // Only the huge pages that lie wholly inside the block: the others hold
  // other blocks too.
  constexpr std::uintptr_t mask = ~(std::uintptr_t{HUGE_PAGE} - 1);
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & mask;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & mask;
  if (p != nullptr && end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}
