// Failures from outside: allocations that fail one at a time, damaged and
// hostile inputs, and the file system changing under a batch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rwpng/rwpng.h"
#include "tests/support/png_fixture.h"

namespace {

bytes small_rgba(int w, int h, int seed, bool interlace = false) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < w * h; ++i)
    px.insert(px.end(), {std::uint8_t(i * 41 + seed), std::uint8_t(i * 13 % 7 * 30), std::uint8_t(seed * 9),
                         std::uint8_t(i % 3 == 0 ? 100 : 255)});
  return make_rgba_png(w, h, px, interlace);
}

// A gradient of 24 x 24 colours: few enough for the mapping to cache the
// colours it meets, while diffusion to a few entries meets thousands.
bytes gradient_rgba(int w, int h) {
  std::vector<std::uint8_t> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px.insert(px.end(), {std::uint8_t(x * 24 / w * 10), std::uint8_t(y * 24 / h * 10),
                           std::uint8_t((x * 24 / w + y * 24 / h) * 5), 255});
  return make_rgba_png(w, h, px, false);
}

// 6400 colours, one a pixel: enough for the histogram's bucket order to
// need a table of its own (fewer colours sort within the counter's index).
bytes many_colours() {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 80 * 80; ++i) px.insert(px.end(), {std::uint8_t(i), std::uint8_t(i >> 8), 7, 255});
  return make_rgba_png(80, 80, px, false);
}

// An author text and an ICC profile, each copied into the record.
bytes with_author() {
  png_recipe s;
  s.width = 5;
  s.height = 3;
  for (int i = 0; i < 15; ++i) s.samples.insert(s.samples.end(), {unsigned(i * 17), 3u, unsigned(i % 4 * 60), 255u});
  s.text_before = {{"author", "somebody"}};
  s.icc_name = "display";
  s.icc_profile = icc_profile("RGB ");
  return make_png(s);
}

std::string outputs_of(const std::string &mode) { return mode == "-ordered" ? "-or8.png" : "-fs8.png"; }

// Every allocation of a run is made to fail in turn; each run must end as the
// failure of that allocation point says, with no crash and nothing lost.
TEST(FaultInjection, EveryAllocationPointFailsCleanly) {
  temp_dir dir;
  const std::vector<std::string> inputs = {"a.png", "il.png", "t.png", "m.png"};
  write_file(dir / "a.png", gradient_rgba(200, 200));  // enough adjusted colours for the cache to grow
  write_file(dir / "m.png", many_colours());
  write_file(dir / "il.png", small_rgba(7, 5, 2, true));
  write_file(dir / "t.png", with_author());
  const std::vector<std::string> clock = {std::string("LD_PRELOAD=") + FIXED_CLOCK_LIB};

  std::set<std::string> seen;
  for (const std::string mode : {"-ordered", "-fs", "-best"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"-verbose", mode, "8"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    auto clean = [&] {
      for (const std::string &in : inputs) std::remove((dir / (in.substr(0, in.size() - 4) + outputs_of(mode))).c_str());
    };
    // The reference run, counting the allocations.
    clean();
    std::vector<std::string> env = clock;
    env.push_back("OMBRETTE_ALLOC_COUNT=" + dir / "count");
    run_result ref = run_program(OMBRETTE_FAULTY_BIN, args, dir.path, "", env);
    ASSERT_EQ(0, ref.status) << ref.err;
    std::map<std::string, bytes> want;
    for (const std::string &in : inputs) {
      const std::string out = in.substr(0, in.size() - 4) + outputs_of(mode);
      want[out] = read_file(dir / out);
    }
    long count = 0;
    std::ifstream(dir / "count") >> count;
    ASSERT_GT(count, 20);
    std::printf("%s: %ld allocations, each made to fail in turn\n", mode.c_str(), count);

    const std::vector<std::pair<int, std::string>> endings = {
        {6, "  out of memory allocating box vector\n"},   {7, "  out of memory computing hash table\n"},
        {8, "  out of memory allocating hash table\n"},   {9, "  out of memory generating histogram\n"},
        {12, "  out of memory allocating a row\n"}};
    for (long n = 1; n <= count; ++n) {
      SCOPED_TRACE(n);
      clean();
      std::vector<std::string> fenv = clock;
      fenv.push_back("OMBRETTE_ALLOC_FAIL=" + std::to_string(n));
      run_result r = run_program(OMBRETTE_FAULTY_BIN, args, dir.path, "", fenv);
      ASSERT_LT(r.status, 128) << "crashed: " << r.err;
      for (const std::string &in : inputs) ASSERT_TRUE(file_exists(dir / in));

      bool ended = false;
      for (const auto &[status, msg] : endings)
        if (r.status == status) {
          ASSERT_GE(r.err.size(), msg.size());
          EXPECT_EQ(msg, r.err.substr(r.err.size() - msg.size())) << r.err;
          EXPECT_EQ(std::string::npos, r.err.find("There were errors")) << "no summary after an exit";
          seen.insert(std::to_string(status));
          ended = true;
        }
      if (ended) continue;

      // Otherwise the batch went on: every output but the failed file's is
      // exactly the reference.
      int differing = 0;
      for (const auto &[out, bytes_wanted] : want)
        if (read_file(dir / out) != bytes_wanted) ++differing;
      if (r.status == 0 && r.err.find("libpng warning: ") != std::string::npos) {
        // libpng could not keep an ancillary chunk, said so, and went on.
        EXPECT_LE(differing, 1);
        seen.insert("libpng warning");
      } else if (r.status == 0) {
        // Only working space was refused (the mapping cache, the scratch of
        // median cut's sort): the run is slower, its output the same.
        EXPECT_EQ(0, differing) << "a failure of working space changes nothing in the output";
        seen.insert(r.err.find("  out of memory adding to hash table, proceeding without it\n") != std::string::npos
                        ? "cache"
                        : "working space");
      } else if (r.status == 17) {
        EXPECT_NE(std::string::npos, r.err.find("  insufficient memory for indexed data and/or row pointers\n"));
        EXPECT_EQ(1, differing);
        seen.insert("17");
      } else if (r.status == 24 || r.status == 25) {
        EXPECT_NE(std::string::npos, r.err.find("  rwpng_read_image() error\n"));
        EXPECT_EQ(1, differing);
        if (r.status == 25) {
          // libpng itself ran out of memory: one error line, through the hook.
          EXPECT_NE(std::string::npos, r.err.find("rwpng libpng error: ")) << r.err;
          seen.insert("25");
        } else if (r.err.find("unable to allocate image data") != std::string::npos) {
          seen.insert("24 image");
        } else if (r.err.find("unable to allocate row pointers") != std::string::npos) {
          seen.insert("24 rows");
        } else if (r.err.find("unable to allocate the colour profile") != std::string::npos) {
          seen.insert("24 profile");
        } else {
          seen.insert("24 structures or text");  // these print nothing
        }
      } else if (r.status == 34 || r.status == 35) {
        EXPECT_NE(std::string::npos, r.err.find("  rwpng_write_image_init() error\n")) << r.err;
        EXPECT_EQ(r.status == 35, r.err.find("rwpng libpng error: ") != std::string::npos) << r.err;
        EXPECT_EQ(1, differing);
        seen.insert(std::to_string(r.status));
      } else if (r.status == 45 || r.status == 55) {
        EXPECT_NE(std::string::npos, r.err.find("rwpng libpng error: ")) << r.err;
        EXPECT_EQ(1, differing);
        seen.insert(std::to_string(r.status));
      } else {
        ADD_FAILURE() << "unexpected status " << r.status << ": " << r.err;
      }
      const std::string total = std::to_string(inputs.size());
      EXPECT_NE(std::string::npos,
                r.err.find(r.status == 0 ? "No errors detected while quantizing " + total + " images.\n"
                                         : "There were errors quantizing 1 file out of a total of " + total + " files.\n"))
          << r.err;
    }
  }
  const std::set<std::string> every = {"6",  "7",  "8",  "9",  "12", "17", "24 image", "24 rows", "24 profile",
                                       "24 structures or text", "25", "34", "35", "45", "55", "cache", "working space"};
  for (const std::string &kind : every) EXPECT_EQ(1u, seen.count(kind)) << "never driven: " << kind;
  std::string all;
  for (const std::string &kind : seen) all += "[" + kind + "]";
  std::printf("allocation failures driven: %s\n", all.c_str());
}

// Each allocation of the library's calls fails in turn: a call ends with
// OMB_ERROR_MEMORY and no result, or, where only working space was refused
// (or libpng dropped an ancillary chunk and warned), succeeds; nothing leaks
// (the sanitizer build checks) and nothing crashes.
TEST(FaultInjection, LibraryCallsEndWithMemoryErrors) {
  temp_dir dir;
  write_file(dir / "t.png", with_author());
  run_result ref = run_program(LIBRARY_FAULT_PROBE, {dir / "t.png"}, dir.path, "", {"OMBRETTE_ALLOC_COUNT=" + dir / "count"});
  ASSERT_EQ(0, ref.status) << ref.err;
  long count = 0;
  std::ifstream(dir / "count") >> count;
  ASSERT_GT(count, 20);
  auto calls = [](const std::string &out) {
    std::vector<std::string> v;
    std::size_t pos = 0, end;
    while ((end = out.find(' ', pos)) != std::string::npos) v.push_back(out.substr(pos, end - pos)), pos = end + 1;
    return v;
  };
  const std::vector<std::string> want = calls(ref.out);
  ASSERT_EQ(7u, want.size()) << ref.out;
  std::set<std::string> seen;
  for (long n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    run_result r = run_program(LIBRARY_FAULT_PROBE, {dir / "t.png"}, dir.path, "", {"OMBRETTE_ALLOC_FAIL=" + std::to_string(n)});
    ASSERT_EQ(0, r.status) << "crashed, leaked or kept a result: " << r.err;
    const std::vector<std::string> got = calls(r.out);
    ASSERT_EQ(7u, got.size()) << r.out;
    int failed = 0;
    for (std::size_t k = 0; k < 7; ++k) {
      if (got[k] == want[k]) continue;
      ++failed;
      if (got[k].rfind("0:", 0) == 0) {
        EXPECT_EQ('1', got[k].back()) << "a changed result without a libpng warning: " << got[k];
        seen.insert("warning");
      } else {
        EXPECT_EQ(0u, got[k].rfind("2:", 0)) << got[k];
        seen.insert("memory, call " + std::to_string(k));
      }
    }
    EXPECT_LE(failed, 1);
    if (failed == 0) seen.insert("working space");
  }
  for (const char *kind : {"memory, call 0", "memory, call 1", "memory, call 2", "memory, call 3", "memory, call 4",
                           "memory, call 5", "memory, call 6"})
    EXPECT_EQ(1u, seen.count(kind)) << "never driven: " << kind;
}

// An image whose diffusion meets enough distinct colours for the mapping to
// grow its cache many times and to list candidate cells: each of the last
// allocations of the run fails in turn. A refused table or list only slows
// the mapping: the message once, the same output, nothing leaked.
TEST(FaultInjection, MappingTablesFailCleanly) {
  temp_dir dir;
  // Smooth enough to fit at maxval 127, varied enough that diffusion meets
  // more than the cache's 32768 colours before the cells start; each colour
  // in a square of four pixels, so that the colours come back often enough
  // for the mapping to cache them.
  std::vector<std::uint8_t> px;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x)
      px.insert(px.end(), {std::uint8_t(x / 2), std::uint8_t(y / 2), std::uint8_t((x / 2) * (y / 2) >> 8),
                           std::uint8_t((x / 2) ^ (y / 2))});
  write_file(dir / "noise.png", make_rgba_png(512, 512, px, false));
  const std::vector<std::string> args = {"-verbose", "-force", "256", "noise.png"};
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + FIXED_CLOCK_LIB, "OMBRETTE_ALLOC_COUNT=" + dir / "count"};
  run_result ref = run_program(OMBRETTE_FAULTY_BIN, args, dir.path, "", env);
  ASSERT_EQ(0, ref.status) << ref.err;
  const bytes want = read_file(dir / "noise-fs8.png");
  long count = 0;
  std::ifstream(dir / "count") >> count;
  ASSERT_GT(count, 40);

  int slower = 0;
  for (long n = count - 40; n <= count; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::string> fenv = {std::string("LD_PRELOAD=") + FIXED_CLOCK_LIB,
                                     "OMBRETTE_ALLOC_FAIL=" + std::to_string(n)};
    run_result r = run_program(OMBRETTE_FAULTY_BIN, args, dir.path, "", fenv);
    ASSERT_LT(r.status, 128) << "crashed: " << r.err;
    if (r.err.find("  out of memory adding to hash table, proceeding without it\n") == std::string::npos) continue;
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(want, read_file(dir / "noise-fs8.png"));
    ++slower;
  }
  // The cache's growths, the cells' tables and their lists.
  EXPECT_GE(slower, 4);
}

TEST(IoFaults, TruncatedAtEveryByte) {
  png_recipe s;
  s.width = 5;
  s.height = 4;
  s.interlace = true;
  s.gamma = 0.45455;
  s.text_before = {{"author", "x"}};
  for (int i = 0; i < 20; ++i) s.samples.insert(s.samples.end(), {unsigned(i * 11), 7u, unsigned(i * 3), 200u});
  const bytes png = make_png(s);
  for (std::size_t len = 0; len < png.size(); ++len) {
    SCOPED_TRACE(len);
    bytes cut(png.begin(), png.begin() + long(len));
    rwpng_image img{};
    std::FILE *f = open_bytes(cut);
    testing::internal::CaptureStderr();
    int rc = rwpng_read_image(f, &img);
    testing::internal::GetCapturedStderr();
    std::fclose(f);
    EXPECT_EQ(len < 8 ? 21 : 25, rc);
    EXPECT_EQ(nullptr, img.rgba_pixels);
    EXPECT_EQ(nullptr, img.png_handle);
    rwpng_free_text(&img);
  }
}

std::string author_of(const bytes &png) {
  for (const png_chunk &c : parse_chunks(png))
    if ((c.type == "zTXt" || c.type == "tEXt") && c.data.size() >= 7 && std::memcmp(c.data.data(), "Author", 7) == 0)
      return c.type == "tEXt" ? std::string(c.data.begin() + 7, c.data.end())
                              : inflate_bytes(bytes(c.data.begin() + 8, c.data.end()));
  return "(none)";
}

// 300 zTXt chunks of 7.5 KB, each inflating to 7.7 MB, then a small author:
// libpng once kept them all, inflated (2.3 GB for a 2.3 MB file). Only the
// author is inflated now, and the program and the library stay within the
// bound of 4 bytes a pixel + 64 MiB.
TEST(IoFaults, ManyCompressedTextsCostLittleMemory) {
  temp_dir dir;
  {
    const bytes comment = ztxt_chunk("Comment", deflate_bytes(std::string(7700000, 'x')));
    bytes chunks;
    for (int i = 0; i < 300; ++i) chunks.insert(chunks.end(), comment.begin(), comment.end());
    const bytes author = ztxt_chunk("author", deflate_bytes("the author"));
    chunks.insert(chunks.end(), author.begin(), author.end());
    write_file(dir / "z.png", insert_chunks(make_rgba_png(8, 8, std::vector<std::uint8_t>(256, 200)), chunks));
  }
  const long bound_kb = 4 * 64 / 1024 + 64 * 1024;
  struct row {
    const char *exe;
    std::vector<std::string> args;
    const char *out;
  };
  const row rows[] = {{OMBRETTE_BIN, {"8", "z.png"}, "z-fs8.png"},
                      {EXAMPLE_CONVERT_BIN, {"z.png", "lib.png", "8"}, "lib.png"}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.exe);
    run_result got = run_program(r.exe, r.args, dir.path);
    ASSERT_EQ(0, got.status) << got.err;
    EXPECT_LT(got.max_rss_kb, bound_kb);
    EXPECT_EQ("the author", author_of(read_file(dir / r.out)));
  }
}

// A zTXt author goes back as zTXt: an input of about 7 KB whose author text
// is 1,000,000 bytes gives an output no larger than the input and a little
// (it once gave a megabyte); one whose text is 7,000,000 bytes, past the
// 1 MiB kept, gives an empty Author, with a warning.
TEST(IoFaults, CompressedAuthorStaysCompressed) {
  std::string credits;
  for (int i = 0; credits.size() < 1000000; ++i)
    credits += "The author of this image, part " + std::to_string(i % 97) + " of the credits. ";
  credits.resize(1000000);
  struct row {
    std::string text, want;
    bool warned;
  };
  const row rows[] = {{credits, credits, false}, {std::string(7000000, 'A'), "", true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.text.size());
    temp_dir dir;
    const bytes in = insert_chunks(make_rgba_png(8, 8, std::vector<std::uint8_t>(256, 90)),
                                   ztxt_chunk("author", deflate_bytes(r.text)));
    write_file(dir / "a.png", in);
    run_result got = run_program(OMBRETTE_BIN, {"8", "a.png"}, dir.path);
    ASSERT_EQ(0, got.status) << got.err;
    EXPECT_EQ(r.warned, got.err.find("author text longer than 1048576 bytes left out") != std::string::npos) << got.err;
    const bytes out = read_file(dir / "a-fs8.png");
    EXPECT_LE(out.size(), in.size() + 512) << "input " << in.size();
    EXPECT_TRUE(author_of(out) == r.want) << "author of " << author_of(out).size() << " bytes";
  }
}

// Inputs that declare huge sizes cost no more than a small file.
TEST(IoFaults, HostileSizesTouchLittleMemory) {
  temp_dir dir;
  const std::string crasher = std::string(OMBRETTE_SOURCE_DIR) + "/tests/data/crashers/huge-ztxt-length.png";
  write_file(dir / "ztxt.png", read_file(crasher));
  run_result r = run_program(OMBRETTE_BIN, {"8", "ztxt.png"}, dir.path);
  EXPECT_EQ(25, r.status) << r.err;
  EXPECT_LT(r.max_rss_kb, 100 * 1024) << "a chunk length alone must not be allocated";
}

TEST(IoFaults, DirectoryAndFifoInputs) {
  temp_dir dir;
  ASSERT_EQ(0, mkdir((dir / "folder.png").c_str(), 0755));
  run_result r = run_program(OMBRETTE_BIN, {"8", "folder.png"}, dir.path);
  EXPECT_EQ(21, r.status) << r.err;

  // A FIFO whose writer gives up after part of a PNG.
  ASSERT_EQ(0, mkfifo((dir / "pipe.png").c_str(), 0644));
  const bytes png = small_rgba(8, 8, 3);
  std::thread writer([&] {
    int fd = open((dir / "pipe.png").c_str(), O_WRONLY);
    if (fd >= 0) {
      ssize_t ignored = write(fd, png.data(), 40);
      (void)ignored;
      close(fd);
    }
  });
  r = run_program(OMBRETTE_BIN, {"8", "pipe.png"}, dir.path);
  writer.join();
  EXPECT_EQ(25, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("rwpng libpng error: "));
}

TEST(IoFaults, AFifoNamedLikeTheOutputDoesNotHang) {
  temp_dir dir;
  write_file(dir / "a.png", small_rgba(4, 4, 1));
  ASSERT_EQ(0, mkfifo((dir / "a-fs8.png").c_str(), 0644));
  run_result r = run_program("/usr/bin/timeout", {"10", OMBRETTE_BIN, "8", "a.png"}, dir.path);
  EXPECT_EQ(15, r.status) << r.err;
  EXPECT_EQ("  error:  a-fs8.png exists; not overwriting\n", r.err);
}

// What is not a file at the output name: kept without -force; with it a
// FIFO or a socket is not opened (16, at once), and a character device
// (through a link here) is written as it is, the link staying.
TEST(IoFaults, ForcedOutputsThatAreNotFiles) {
  struct row {
    const char *what;
    int (*make)(const std::string &path);
    int forced_status;
    const char *forced_err;
  };
  const row rows[] = {
      {"FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0644); }, 16,
       "  error:  cannot open a-fs8.png for writing\n"},
      {"socket",
       [](const std::string &p) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un where{};
         where.sun_family = AF_UNIX;
         if (s < 0 || p.size() >= sizeof where.sun_path) return -1;
         std::memcpy(where.sun_path, p.c_str(), p.size() + 1);
         const int rc = bind(s, reinterpret_cast<const sockaddr *>(&where), sizeof where);
         close(s);
         return rc;
       },
       16, "  error:  cannot open a-fs8.png for writing\n"},
      {"link to /dev/null", [](const std::string &p) { return symlink("/dev/null", p.c_str()); }, 0, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    write_file(dir / "a.png", small_rgba(4, 4, 1));
    ASSERT_EQ(0, r.make(dir / "a-fs8.png"));
    struct stat before {};
    ASSERT_EQ(0, lstat((dir / "a-fs8.png").c_str(), &before));
    run_result kept = run_program("/usr/bin/timeout", {"10", OMBRETTE_BIN, "8", "a.png"}, dir.path);
    EXPECT_EQ(15, kept.status) << kept.err;
    EXPECT_EQ("  error:  a-fs8.png exists; not overwriting\n", kept.err);
    run_result forced = run_program("/usr/bin/timeout", {"10", OMBRETTE_BIN, "-force", "8", "a.png"}, dir.path);
    EXPECT_EQ(r.forced_status, forced.status) << forced.err;
    EXPECT_EQ(r.forced_err, forced.err);
    struct stat after {};
    ASSERT_EQ(0, lstat((dir / "a-fs8.png").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_TRUE(temporaries_in(dir.path).empty());
  }
}

// The batch blocks on a FIFO while the folder of the next file goes away.
TEST(IoFaults, FolderRemovedBetweenFiles) {
  temp_dir dir;
  ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
  write_file(dir / "sub/b.png", small_rgba(4, 4, 2));
  write_file(dir / "c.png", small_rgba(4, 4, 3));
  ASSERT_EQ(0, mkfifo((dir / "gate.png").c_str(), 0644));
  const bytes png = small_rgba(6, 6, 4);
  std::thread writer([&] {
    int fd = open((dir / "gate.png").c_str(), O_WRONLY);  // the run is now reading the first file
    std::error_code ec;
    std::filesystem::remove_all(dir / "sub", ec);
    if (fd >= 0) {
      ssize_t ignored = write(fd, png.data(), png.size());
      (void)ignored;
      close(fd);
    }
  });
  run_result r = run_program(OMBRETTE_BIN, {"8", "gate.png", "sub/b.png", "c.png"}, dir.path);
  writer.join();
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("  error:  cannot open sub/b.png for reading\n", r.err);
  EXPECT_TRUE(decode_palette_png(read_file(dir / "gate-fs8.png")).ok);
  EXPECT_TRUE(decode_palette_png(read_file(dir / "c-fs8.png")).ok);
}

// A folder that cannot be written, between files of a batch. Root writes
// anywhere, so as root the program runs as the unprivileged user nobody.
TEST(IoFaults, ReadOnlyFolder) {
  temp_dir dir;
  ASSERT_EQ(0, mkdir((dir / "ro").c_str(), 0755));
  write_file(dir / "ro/a.png", small_rgba(4, 4, 2));
  write_file(dir / "b.png", small_rgba(4, 4, 3));
  write_file(dir / "ro/c.png", small_rgba(4, 4, 4));
  ASSERT_EQ(0, chmod(dir.path.c_str(), 0777));
  ASSERT_EQ(0, chmod((dir / "ro").c_str(), 0555));
  // A copy of the program, which the other user can reach wherever the build is.
  const std::string program = dir / "ombrette";
  write_file(program, read_file(OMBRETTE_BIN));
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  std::string exe = program;
  std::vector<std::string> args = {"8", "ro/a.png", "b.png", "ro/c.png"};
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root, and no setpriv to drop privileges";
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program});
    exe = "/usr/bin/setpriv";
  }
  run_result r = run_program(exe, args, dir.path);
  EXPECT_EQ(16, r.status);
  EXPECT_EQ("  error:  cannot open ro/a-fs8.png for writing\n  error:  cannot open ro/c-fs8.png for writing\n", r.err);
  EXPECT_TRUE(decode_palette_png(read_file(dir / "b-fs8.png")).ok);
  EXPECT_FALSE(file_exists(dir / "ro/a-fs8.png"));
}

// Forced outputs as a caller without root's rights: an existing output the
// caller may not write is refused though a rename could replace it; in a
// folder where no temporary file can be made, a writable output is
// written in place; and so it is in a sticky folder (as root, whose file
// the other user may then write but not replace).
TEST(IoFaults, ForcedOutputsOfAnUnprivilegedCaller) {
  temp_dir dir;
  const bool root = geteuid() == 0;
  ASSERT_EQ(0, chmod(dir.path.c_str(), 0777));
  for (const char *folder : {"open", "ro", "sticky"}) {
    ASSERT_EQ(0, mkdir((dir / folder).c_str(), 0777));
    ASSERT_EQ(0, chmod((dir / folder).c_str(), 0777));  // whatever the umask
  }
  write_file(dir / "open/a.png", small_rgba(4, 4, 2));
  const bytes old = {'o', 'l', 'd'};
  write_file(dir / "open/a-fs8.png", old);
  ASSERT_EQ(0, chmod((dir / "open/a-fs8.png").c_str(), 0444));
  for (const char *name : {"ro/b", "sticky/c"}) {
    write_file(dir / (std::string(name) + ".png"), small_rgba(5, 4, 3));
    write_file(dir / (std::string(name) + "-fs8.png"), old);
    ASSERT_EQ(0, chmod((dir / (std::string(name) + "-fs8.png")).c_str(), 0666));
  }
  ASSERT_EQ(0, chmod((dir / "ro").c_str(), 0555));
  ASSERT_EQ(0, chmod((dir / "sticky").c_str(), 01777));
  std::vector<std::string> in_place = {"ro/b-fs8.png"};
  if (root) in_place.push_back("sticky/c-fs8.png");
  std::vector<struct stat> before(in_place.size());
  for (std::size_t k = 0; k < in_place.size(); ++k) ASSERT_EQ(0, stat((dir / in_place[k]).c_str(), &before[k]));
  const std::string program = dir / "ombrette";
  write_file(program, read_file(OMBRETTE_BIN));
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  std::string exe = program;
  std::vector<std::string> args = {"-force", "8", "open/a.png", "ro/b.png", "sticky/c.png"};
  if (root) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root, and no setpriv to drop privileges";
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program});
    exe = "/usr/bin/setpriv";
  }
  run_result r = run_program(exe, args, dir.path);
  EXPECT_EQ(16, r.status);
  EXPECT_EQ("  error:  cannot open open/a-fs8.png for writing\n", r.err);
  EXPECT_EQ(old, read_file(dir / "open/a-fs8.png"));
  for (std::size_t k = 0; k < in_place.size(); ++k) {
    SCOPED_TRACE(in_place[k]);
    EXPECT_TRUE(decode_palette_png(read_file(dir / in_place[k])).ok);
    struct stat after {};
    ASSERT_EQ(0, stat((dir / in_place[k]).c_str(), &after));
    EXPECT_EQ(before[k].st_ino, after.st_ino) << "written in place";
  }
  EXPECT_TRUE(decode_palette_png(read_file(dir / "sticky/c-fs8.png")).ok);
  for (const char *folder : {"open", "sticky"}) EXPECT_TRUE(temporaries_in(dir / folder).empty()) << folder;
}

}  // namespace
