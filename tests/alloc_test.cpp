// The allocation seam: blocks handed out together never share a byte,
// whichever threads take and give them back, a block of any size is had,
// a zeroed block starts with zeros, and a process forked while another
// thread allocates can allocate too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "base/alloc.h"

namespace {

struct held_block {
  unsigned char *bytes;
  std::size_t size;
  unsigned char mark;
};

// Fills every block with its own byte, then checks them all; false on the
// first byte that another block wrote.
bool marks_survive(const std::vector<held_block> &blocks) {
  for (const held_block &b : blocks) std::memset(b.bytes, b.mark, b.size);
  for (const held_block &b : blocks)
    for (std::size_t i = 0; i < b.size; i += 509)
      if (b.bytes[i] != b.mark || b.bytes[b.size - 1] != b.mark) return false;
  return true;
}

}  // namespace

TEST(Alloc, BlocksHeldTogetherNeverOverlap) {
  // Sizes around the small-image tables, the largest first or last, and
  // more in all than one region of huge pages holds.
  const std::size_t sizes[] = {256 << 10, 16 << 10, 131072, 557040, 65536, 20000, 1 << 20, 1 << 20, 524272,
                               (1 << 20) + 1, 100, 0};
  std::vector<held_block> blocks;
  unsigned char mark = 1;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : sizes) {
      auto *p = static_cast<unsigned char *>(ombrette_alloc(size));
      ASSERT_NE(p, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << size;
      if (size > 0) blocks.push_back(held_block{p, size, mark++});
      else ombrette_free(p);
    }
    EXPECT_TRUE(marks_survive(blocks)) << "round " << round;
    // Give back every other block, so that the next round's blocks come
    // while some are still held.
    std::vector<held_block> kept;
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (i % 2 == 0) ombrette_free(blocks[i].bytes);
      else kept.push_back(blocks[i]);
    blocks.swap(kept);
  }
  EXPECT_TRUE(marks_survive(blocks));
  for (const held_block &b : blocks) ombrette_free(b.bytes);
  ombrette_free(nullptr);
}

TEST(Alloc, ThreadsTakingAndGivingBackShareNoByte) {
  constexpr int THREADS = 8, ROUNDS = 40;
  std::vector<int> failures(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < ROUNDS; ++round) {
        std::vector<held_block> blocks;
        const std::size_t sizes[] = {std::size_t{131072} << (round % 3), std::size_t{16384} + 4096 * t, 40000};
        for (const std::size_t size : sizes) {
          auto *p = static_cast<unsigned char *>(ombrette_alloc(size));
          if (p == nullptr) {
            ++failures[t];
            continue;
          }
          blocks.push_back(held_block{p, size, static_cast<unsigned char>(1 + t * 3 + blocks.size())});
        }
        if (!marks_survive(blocks)) ++failures[t];
        for (const held_block &b : blocks) ombrette_free(b.bytes);
      }
    });
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// A child forked while another thread takes and gives back blocks of the
// region's size must be able to take one itself, however the fork falls.
// A zeroed block's first bytes are zero, whether its memory is new to the
// process, held an earlier block (a batch's next image), or comes from
// malloc (too large for the region); the rest is there to be written.
TEST(Alloc, ZeroedBlocksStartWithZeros) {
  for (const std::size_t size : {std::size_t{16} << 10, std::size_t{300} << 10, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 3; ++round) {
      // An earlier block that leaves its bytes behind, given back first.
      auto *earlier = static_cast<unsigned char *>(ombrette_alloc(size + 4096));
      ASSERT_NE(nullptr, earlier);
      std::memset(earlier, 0xA5, size + 4096);
      ombrette_free(earlier);
      const std::size_t zero = round == 0 ? size : size / 3;
      auto *block = static_cast<unsigned char *>(ombrette_alloc_zeroed(size, zero));
      ASSERT_NE(nullptr, block);
      std::size_t nonzero = 0;
      for (std::size_t i = 0; i < zero; ++i) nonzero += block[i] != 0;
      EXPECT_EQ(0u, nonzero) << "round " << round;
      std::memset(block, 0x5A, size);
      ombrette_free(block);
    }
  }
}

TEST(Alloc, AChildForkedWhileAnotherThreadAllocatesCanAllocate) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "no fork beside threads under ThreadSanitizer";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "no fork beside threads under ThreadSanitizer";
#endif
#endif
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    while (!stop.load(std::memory_order_relaxed)) ombrette_free(ombrette_alloc(256 << 10));
  });
  int stuck = 0, failed = 0;
  for (int i = 0; i < 200 && stuck == 0; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      void *p = ombrette_alloc(256 << 10);
      _exit(p != nullptr ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    for (int wait = 0; wait < 500 && done == 0; ++wait) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      ++stuck;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  busy.join();
  EXPECT_EQ(0, stuck) << "a child waited for ever on a lock held at the fork";
  EXPECT_EQ(0, failed);
}
