// The library's interface that grows and its file conversion: options of
// older and too small sizes, the status names, the output names, and
// omb_convert_file's safe writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ombrette.h>
#include "pipeline/publish.h"
#include "tests/support/png_fixture.h"
#include "tests/support/test_random.h"

namespace {

struct png_bytes {
  void *data = nullptr;
  std::size_t size = 0;
  ~png_bytes() { omb_free(data); }
  bytes get() const { return bytes(static_cast<const std::uint8_t *>(data), static_cast<const std::uint8_t *>(data) + size); }
};

bytes sample_png() {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 40 * 30; ++i)
    px.insert(px.end(), {std::uint8_t(i * 7), std::uint8_t(i / 40 * 9), std::uint8_t(i % 40 * 6), std::uint8_t(i % 5 ? 255 : 100)});
  return make_rgba_png(40, 30, px);
}

bytes converted(const bytes &png, const omb_options *o) {
  png_bytes out;
  EXPECT_EQ(OMB_OK, omb_convert_png(png.data(), png.size(), o, &out.data, &out.size));
  return out.get();
}

// The address sanitizer's runtime reads its options and, at the end, the
// process's threads from /proc: a program built with it cannot run without.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool PROGRAM_RUNS_WITHOUT_PROC = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool PROGRAM_RUNS_WITHOUT_PROC = false;
#else
constexpr bool PROGRAM_RUNS_WITHOUT_PROC = true;
#endif
#else
constexpr bool PROGRAM_RUNS_WITHOUT_PROC = true;
#endif

std::vector<std::string> leftovers(const std::string &folder) { return temporaries_in(folder); }

TEST(LibraryOptions, OlderSizesGetTheDefaultsAndSmallerOnesAreRefused) {
  const bytes png = sample_png();
  omb_options o;
  omb_options_init(&o);
  EXPECT_EQ(sizeof(omb_options), o.size);
  EXPECT_EQ(0, o.best);
  o.colors = 16;
  const bytes want = converted(png, &o);

  // A caller built when the struct ended at max_pixels: what lies beyond
  // (here garbage that would be refused) is not read.
  omb_options older = o;
  older.size = OMB_OPTIONS_MIN_SIZE;
  older.compression_level = -77;
  older.threads = 100000;
  EXPECT_EQ(want, converted(png, &older));
  // One that ends at compression_level: its level is read, threads not.
  omb_options middle = o;
  middle.size = offsetof(omb_options, compression_level) + sizeof(int);
  middle.compression_level = 1;
  middle.threads = 100000;
  omb_options level_one = o;
  level_one.compression_level = 1;
  EXPECT_EQ(converted(png, &level_one), converted(png, &middle));
  // One built against 2.1, whose struct ended at failure: best is not
  // read, and the classic mode's bytes come out; this header's size reads
  // it.
  omb_options v2_1 = o;
  v2_1.size = offsetof(omb_options, best);
  v2_1.best = 1;
  EXPECT_EQ(want, converted(png, &v2_1));
  omb_options best = o;
  best.best = 1;
  EXPECT_NE(want, converted(png, &best));

  const std::uint8_t px[16] = {1, 2, 3, 255, 5, 6, 7, 255, 9, 10, 11, 255, 13, 14, 15, 255};
  const std::uint8_t palette[8] = {0, 0, 0, 255, 255, 255, 255, 255};
  for (std::size_t size : {std::size_t{0}, sizeof(std::size_t), OMB_OPTIONS_MIN_SIZE - 1}) {
    SCOPED_TRACE(size);
    omb_options small = o;
    small.size = size;
    png_bytes out;
    omb_image *img = nullptr;
    EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_convert_png(png.data(), png.size(), &small, &out.data, &out.size));
    EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_quantize_rgba(px, 2, 2, 8, &small, &img));
    EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_remap_rgba(px, 2, 2, 8, palette, 2, &small, &img));
    EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_convert_file("in.png", "out.png", &small, 0));
    EXPECT_EQ(nullptr, img);
  }
}

// Init writes the caller's size and no byte past it, and the defaults of
// the fields within it; the function that 2.0 programs call sets 2.0's
// struct, which ended at threads.
TEST(LibraryOptions, InitWritesOnlyTheCallersSize) {
  omb_options defaults;
  omb_options_init(&defaults);
  const std::size_t ends_at_threads = offsetof(omb_options, threads) + sizeof(unsigned);
  const std::size_t v2_0 = (ends_at_threads + alignof(omb_options) - 1) / alignof(omb_options) * alignof(omb_options);
  struct row {
    const char *name;
    std::size_t size;
    void (*init)(omb_options *, std::size_t);
  } rows[] = {
      {"nothing", 0, omb_options_init_size},
      {"the size alone", sizeof(std::size_t), omb_options_init_size},
      {"up to max_pixels", OMB_OPTIONS_MIN_SIZE, omb_options_init_size},
      {"up to compression_level", offsetof(omb_options, compression_level) + sizeof(int), omb_options_init_size},
      {"up to failure", offsetof(omb_options, failure) + sizeof(omb_failure *), omb_options_init_size},
      {"this header's", sizeof(omb_options), omb_options_init_size},
      {"a newer header's", sizeof(omb_options) + 24, omb_options_init_size},
      {"2.0's function", v2_0, [](omb_options *o, std::size_t) { (omb_options_init)(o); }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<unsigned char> block(sizeof(omb_options) + 64, 0xA5);
    auto *o = reinterpret_cast<omb_options *>(block.data());
    r.init(o, r.size);
    for (std::size_t i = r.size; i < block.size(); ++i) ASSERT_EQ(0xA5, block[i]) << "byte " << i;
    if (r.size >= sizeof(std::size_t)) {
      EXPECT_EQ(r.size, o->size);
    }
    // Within the size, the bytes of the defaults; a newer header's fields
    // unknown here are zero.
    const std::size_t known = std::min(r.size, sizeof(omb_options));
    omb_options want;
    std::memcpy(&want, &defaults, sizeof want);  // the padding too
    want.size = r.size;
    for (std::size_t i = 0; i < known; ++i)
      EXPECT_EQ(reinterpret_cast<const unsigned char *>(&want)[i], block[i]) << "byte " << i;
    for (std::size_t i = known; i < r.size; ++i) EXPECT_EQ(0, block[i]) << "byte " << i;
  }
  omb_options_init_size(nullptr, sizeof(omb_options));
}

TEST(LibraryOptions, CompressionLevelChangesOnlyTheDeflateStream) {
  const bytes png = sample_png();
  omb_options o;
  omb_options_init(&o);
  o.dither = 0;
  const bytes nine = converted(png, &o);
  o.compression_level = 1;
  const bytes one = converted(png, &o);
  EXPECT_NE(nine, one);
  const decoded_palette_png a = decode_palette_png(nine), b = decode_palette_png(one);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.indices, b.indices);
  EXPECT_EQ(a.palette, b.palette);
  EXPECT_EQ(a.alpha, b.alpha);
  for (int bad : {0, 10, -1}) {
    o.compression_level = bad;
    png_bytes out;
    EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_convert_png(png.data(), png.size(), &o, &out.data, &out.size)) << bad;
  }
}

TEST(LibraryNames, StatusNamesAndOutputNames) {
  const char *names[] = {"OMB_OK", "OMB_ERROR_ARGUMENT", "OMB_ERROR_MEMORY", "OMB_ERROR_NOT_PNG",
                         "OMB_ERROR_PNG", "OMB_ERROR_LIMIT", "OMB_ERROR_IO", "OMB_ERROR_EXISTS"};
  for (int s = 0; s < 8; ++s) {
    EXPECT_STREQ(names[s], omb_status_name(omb_status(s)));
    EXPECT_STRNE("Unknown status.", omb_status_string(omb_status(s)));
  }
  EXPECT_STREQ("OMB_ERROR_UNKNOWN", omb_status_name(omb_status(99)));
  EXPECT_EQ(std::uint64_t{1} << 28, OMB_DEFAULT_MAX_PIXELS);

  const std::string long_png = std::string(1011, 'a') + ".png";     // 1015: ".png" ends the kept part
  const std::string longer_png = std::string(1012, 'b') + ".png";   // 1016: cut inside ".png"
  const std::string longest = std::string(1030, 'c') + ".png";
  struct row {
    std::string input;
    int dither;
    std::string want;
    int cut;
  } rows[] = {
      {"a.png", 1, "a-fs8.png", 0},
      {"a.png", 0, "a-or8.png", 0},
      {"a", 1, "a-fs8.png", 0},
      {"a.PNG", 1, "a.PNG-fs8.png", 0},
      {"dir.png/a", 0, "dir.png/a-or8.png", 0},
      {".png", 1, "-fs8.png", 0},
      {"png", 1, "png-fs8.png", 0},
      {"", 1, "-fs8.png", 0},
      {long_png, 1, std::string(1011, 'a') + "-fs8.png", 0},
      {std::string(1015, 'd'), 1, std::string(1015, 'd') + "-fs8.png", 0},
      {std::string(1016, 'e'), 1, std::string(1015, 'e') + "-fs8.png", 1},
      {longer_png, 1, std::string(1012, 'b') + ".pn-fs8.png", 1},
      {longest, 0, std::string(1015, 'c') + "-or8.png", 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.input.substr(0, 20) + " of " + std::to_string(r.input.size()));
    char out[OMB_OUTPUT_NAME_SIZE];
    ASSERT_EQ(OMB_OK, omb_output_name(r.input.c_str(), r.dither, out, sizeof out));
    EXPECT_EQ(r.want, out);
    int cut = -1;
    char checked[OMB_OUTPUT_NAME_SIZE];
    ASSERT_EQ(OMB_OK, omb_output_name_checked(r.input.c_str(), r.dither, checked, sizeof checked, &cut));
    EXPECT_EQ(r.want, checked);
    EXPECT_EQ(r.cut, cut);
    // Exactly the room it needs, and one byte less.
    std::vector<char> exact(r.want.size() + 1, 'x');
    EXPECT_EQ(OMB_OK, omb_output_name(r.input.c_str(), r.dither, exact.data(), exact.size()));
    EXPECT_EQ(r.want, exact.data());
    EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_output_name(r.input.c_str(), r.dither, exact.data(), exact.size() - 1));
    EXPECT_EQ('\0', exact[0]);
    cut = -1;
    EXPECT_EQ(OMB_ERROR_ARGUMENT,
              omb_output_name_checked(r.input.c_str(), r.dither, exact.data(), exact.size() - 1, &cut));
    EXPECT_EQ(0, cut);
  }
  char out[16];
  int cut = -1;
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_output_name(nullptr, 1, out, sizeof out));
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_output_name("a.png", 1, nullptr, 16));
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_output_name_checked(nullptr, 1, out, sizeof out, &cut));
  EXPECT_EQ(0, cut);
  EXPECT_EQ(OMB_OK, omb_output_name_checked("a.png", 1, out, sizeof out, nullptr));
  EXPECT_STREQ("a-fs8.png", out);
}

// The names the library gives match the program's: both outputs appear
// under the same name.
TEST(LibraryNames, OutputNamesAreTheProgramsNames) {
  temp_dir dir;
  const bytes png = sample_png();
  // A name of 1020 characters, in folders (a name has at most 255).
  std::string deep;
  for (int k = 0; k < 4; ++k) {
    deep += std::string(250, char('p' + k)) + "/";
    ASSERT_EQ(0, mkdir((dir / deep).c_str(), 0755));
  }
  deep += std::string(12, 'n') + ".png";
  ASSERT_EQ(1020u, deep.size());
  for (const std::string &name : std::vector<std::string>{"x.png", "y", "z.PNG", deep}) {
    SCOPED_TRACE(name.substr(0, 20));
    write_file(dir / name, png);
    run_result r = run_program(OMBRETTE_BIN, {"-ordered", "16", name}, dir.path);
    ASSERT_EQ(0, r.status) << r.err;
    char out[OMB_OUTPUT_NAME_SIZE];
    ASSERT_EQ(OMB_OK, omb_output_name(name.c_str(), 0, out, sizeof out));
    EXPECT_TRUE(file_exists(dir / out));
    std::remove((dir / out).c_str());
    std::remove((dir / name).c_str());
  }
}

struct file_case : ::testing::Test {
  temp_dir dir;
  bytes png = sample_png();
  omb_options o{};
  void SetUp() override {
    omb_options_init(&o);
    o.colors = 32;
    o.dither = 0;
    write_file(dir / "in.png", png);
  }
  omb_status convert(const std::string &output, unsigned flags, int *error = nullptr) {
    errno = 0;
    const omb_status s = omb_convert_file((dir / "in.png").c_str(), output.c_str(), &o, flags);
    if (error != nullptr) *error = errno;
    return s;
  }
};

TEST_F(file_case, WritesTheBytesOfTheConversionAndKeepsWhatExists) {
  ASSERT_EQ(OMB_OK, convert(dir / "out.png", 0));
  const bytes want = converted(png, &o);
  EXPECT_EQ(want, read_file(dir / "out.png"));
  // The best mode's, with and without diffusion, as omb_convert_png gives
  // them.
  for (const int dither : {0, 1}) {
    omb_options best = o;
    best.best = 1;
    best.dither = dither;
    const std::string name = dir / ("best" + std::to_string(dither) + ".png");
    ASSERT_EQ(OMB_OK, omb_convert_file((dir / "in.png").c_str(), name.c_str(), &best, 0));
    const bytes written = read_file(name);
    EXPECT_EQ(converted(png, &best), written) << dither;
    EXPECT_NE(want, written) << dither;
  }

  // Without force nothing at the output name is replaced: a file, a
  // dangling link, a directory.
  const bytes old = {'o', 'l', 'd'};
  write_file(dir / "kept.png", old);
  ASSERT_EQ(0, symlink("nowhere.png", (dir / "dangling.png").c_str()));
  ASSERT_EQ(0, mkdir((dir / "folder.png").c_str(), 0755));
  for (const char *name : {"kept.png", "dangling.png", "folder.png"}) {
    SCOPED_TRACE(name);
    int error = 0;
    EXPECT_EQ(OMB_ERROR_EXISTS, convert(dir / name, 0, &error));
    EXPECT_EQ(EEXIST, error);
  }
  EXPECT_EQ(old, read_file(dir / "kept.png"));
  EXPECT_FALSE(file_exists(dir / "nowhere.png"));

  // Forced: a file is replaced, a link to a file is followed (the link
  // stays); a dangling link and a directory are refused.
  EXPECT_EQ(OMB_OK, convert(dir / "kept.png", OMB_FORCE));
  EXPECT_EQ(want, read_file(dir / "kept.png"));
  write_file(dir / "target.png", old);
  ASSERT_EQ(0, symlink("target.png", (dir / "link.png").c_str()));
  EXPECT_EQ(OMB_OK, convert(dir / "link.png", OMB_FORCE));
  EXPECT_EQ(want, read_file(dir / "target.png"));
  struct stat st {};
  ASSERT_EQ(0, lstat((dir / "link.png").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  int error = 0;
  EXPECT_EQ(OMB_ERROR_IO, convert(dir / "dangling.png", OMB_FORCE, &error));
  EXPECT_EQ(ENOENT, error);
  EXPECT_FALSE(file_exists(dir / "nowhere.png"));
  EXPECT_EQ(OMB_ERROR_IO, convert(dir / "folder.png", OMB_FORCE, &error));
  EXPECT_EQ(EISDIR, error);
  EXPECT_TRUE(leftovers(dir.path).empty());
}

TEST_F(file_case, RefusesTheInputItselfAndReportsTheSystemsFailures) {
  ASSERT_EQ(0, link((dir / "in.png").c_str(), (dir / "hard.png").c_str()));
  ASSERT_EQ(0, symlink("in.png", (dir / "soft.png").c_str()));
  ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
  std::vector<std::string> lines;
  o.log = [](void *user, const char *m) { static_cast<std::vector<std::string> *>(user)->push_back(m); };
  o.log_user = &lines;
  for (const std::string &name : std::vector<std::string>{"hard.png", "soft.png", "sub/../in.png", "in.png"}) {
    SCOPED_TRACE(name);
    lines.clear();
    EXPECT_EQ(OMB_ERROR_EXISTS, convert(dir / name, 0));
    EXPECT_EQ(OMB_ERROR_IO, convert(dir / name, OMB_FORCE));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines.back().find(" is the input file ")) << lines.back();
    EXPECT_EQ(png, read_file(dir / "in.png"));
  }

  int error = 0;
  lines.clear();
  EXPECT_EQ(OMB_ERROR_IO, omb_convert_file((dir / "absent.png").c_str(), (dir / "o.png").c_str(), &o, 0));
  error = errno;
  EXPECT_EQ(ENOENT, error);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("  error:  cannot open " + dir / "absent.png" + " for reading: " + std::strerror(ENOENT) + "\n", lines[0]);
  EXPECT_EQ(OMB_ERROR_IO, convert(dir / "no/such/folder/o.png", 0, &error));
  EXPECT_EQ(ENOENT, error);
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_convert_file(nullptr, "o.png", &o, 0));
  EXPECT_EQ(OMB_ERROR_ARGUMENT, omb_convert_file("in.png", nullptr, &o, 0));
  EXPECT_EQ(OMB_ERROR_ARGUMENT, convert(dir / "o.png", 2));

  // Not a PNG, and a damaged one: their status, and nothing left.
  write_file(dir / "in.png", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0});
  EXPECT_EQ(OMB_ERROR_NOT_PNG, convert(dir / "o.png", 0));
  write_file(dir / "in.png", bytes(png.begin(), png.end() - 30));
  EXPECT_EQ(OMB_ERROR_PNG, convert(dir / "o.png", 0));
  EXPECT_FALSE(file_exists(dir / "o.png"));
  EXPECT_TRUE(leftovers(dir.path).empty());
  EXPECT_TRUE(leftovers(dir / "sub").empty());
}

// A disk that fills up: the file size limit refuses the writes as a full
// disk does (EFBIG where a full one says ENOSPC), in a child process.
TEST_F(file_case, AFullDiskIsAnIoErrorAndLeavesNothing) {
  // Noise, whose rows fill the limit long before the end: the encoder on
  // the calling thread (one thread, or the whole image mapped first without
  // diffusion), and on one of its own beside the diffusion, meets the
  // failure.
  std::vector<std::uint8_t> noise;
  test_random random{1};
  for (int i = 0; i < 4 * 300 * 300; ++i) noise.push_back(std::uint8_t(random.next() >> 24));
  write_file(dir / "in.png", make_rgba_png(300, 300, noise));
  for (const auto &[threads, dither] : {std::pair{1u, 0}, std::pair{3u, 0}, std::pair{3u, 1}}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, diffusion " << dither);
    o.threads = threads;
    o.dither = dither;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit small{4096, 4096};  // past the header: the image data fails
      setrlimit(RLIMIT_FSIZE, &small);
      int error = 0;
      const omb_status s = convert(dir / "out.png", 0, &error);
      _exit(s == OMB_ERROR_IO && error == EFBIG ? 0 : 10 + int(s));
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(file_exists(dir / "out.png"));
    EXPECT_TRUE(leftovers(dir.path).empty());
  }
}

// Many callers racing for one output name: exactly one takes it, the
// others are told it exists; the file is whole.
TEST_F(file_case, OneOfManyRacingForANameWins) {
  for (int round = 0; round < 3; ++round) {
    std::remove((dir / "out.png").c_str());
    std::atomic<int> won{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 15; ++t)
      threads.emplace_back([&] {
        const omb_status s = omb_convert_file((dir / "in.png").c_str(), (dir / "out.png").c_str(), &o, 0);
        (s == OMB_OK ? won : s == OMB_ERROR_EXISTS ? refused : other)++;
      });
    for (auto &t : threads) t.join();
    EXPECT_EQ(1, won.load());
    EXPECT_EQ(14, refused.load());
    EXPECT_EQ(0, other.load());
    EXPECT_EQ(converted(png, &o), read_file(dir / "out.png"));
    EXPECT_TRUE(leftovers(dir.path).empty());
  }
}

// With force and the name free when the output was opened, the file takes
// it at once; a file put at the name since is replaced.
TEST_F(file_case, AForcedOutputTakesAFreeNameOrReplacesOneTakenSince) {
  for (const bool taken_since : {false, true}) {
    SCOPED_TRACE(taken_since ? "taken since" : "free");
    std::remove((dir / "out.png").c_str());
    output_file out(library_rule());
    const int in_fd = open((dir / "in.png").c_str(), O_RDONLY);
    ASSERT_GE(in_fd, 0);
    ASSERT_EQ(PUBLISH_OK, out.open((dir / "out.png").c_str(), in_fd, true));
    close(in_fd);
    std::FILE *stream = out.stream();
    ASSERT_NE(nullptr, stream);
    ASSERT_EQ(png.size(), std::fwrite(png.data(), 1, png.size(), stream));
    ASSERT_EQ(0, std::fclose(stream));
    if (taken_since) write_file(dir / "out.png", bytes{'n', 'e', 'w'});
    ASSERT_EQ(PUBLISH_OK, out.finish(true));
    EXPECT_EQ(png, read_file(dir / "out.png"));
    EXPECT_TRUE(leftovers(dir.path).empty());
  }
}

// A forced replacement keeps the replaced file's mode, and its owner and
// group where the caller may give them (root); a hard link to the old file
// keeps its bytes.
TEST_F(file_case, AForcedReplacementKeepsModeAndOwner) {
  const bool root = geteuid() == 0;
  const bytes old = {'o', 'l', 'd'};
  for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0444)}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    write_file(dir / "out.png", old);
    ASSERT_EQ(0, chmod((dir / "out.png").c_str(), mode));
    if (root) {
      ASSERT_EQ(0, chown((dir / "out.png").c_str(), 65534, 65534));
    }
    std::remove((dir / "other.png").c_str());
    ASSERT_EQ(0, link((dir / "out.png").c_str(), (dir / "other.png").c_str()));
    ASSERT_EQ(OMB_OK, convert(dir / "out.png", OMB_FORCE));
    EXPECT_EQ(converted(png, &o), read_file(dir / "out.png"));
    EXPECT_EQ(old, read_file(dir / "other.png"));
    struct stat st {};
    ASSERT_EQ(0, stat((dir / "out.png").c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 07777);
    EXPECT_EQ(root ? 65534u : geteuid(), st.st_uid);
    EXPECT_EQ(root ? 65534u : getegid(), st.st_gid);
    EXPECT_TRUE(leftovers(dir.path).empty());
  }
}

// An input that is not a regular file is refused at once, without waiting
// on it: no writer ever opens the FIFO. In a child, which an alarm ends
// should a call block.
TEST_F(file_case, AnInputThatIsNotARegularFileIsRefusedAtOnce) {
  ASSERT_EQ(0, mkfifo((dir / "fifo.png").c_str(), 0644));
  ASSERT_EQ(0, mkdir((dir / "folder.png").c_str(), 0755));
  struct row {
    std::string input;
    int error;
  };
  const row rows[] = {{dir / "fifo.png", EINVAL}, {dir / "folder.png", EISDIR}, {"/dev/null", EINVAL}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.input);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);
      std::vector<std::string> lines;
      o.log = [](void *user, const char *m) { static_cast<std::vector<std::string> *>(user)->push_back(m); };
      o.log_user = &lines;
      errno = 0;
      const omb_status s = omb_convert_file(r.input.c_str(), (dir / "o.png").c_str(), &o, 0);
      const int error = errno;
      const std::string want = "  error:  cannot open " + r.input + " for reading: not a regular file\n";
      _exit(s != OMB_ERROR_IO ? 10 : error != r.error ? 11 : lines != std::vector<std::string>{want} ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "blocked, ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: status, 11: errno, 12: message";
    EXPECT_FALSE(file_exists(dir / "o.png"));
  }
}

// Where the system's folder of open files is missing, an unnamed file
// cannot take a name: the output is written under a temporary name instead,
// which exists only while the conversion writes. The folder is named by the
// rule; with the real one no name exists meanwhile.
TEST_F(file_case, WithoutTheFolderOfOpenFilesATemporaryNameServes) {
  const std::string missing = dir / "no-fd-folder";
  const bytes old = {'o', 'l', 'd'};
  struct row {
    const char *fd_folder;
    bool force;
    bool named_meanwhile;
  };
  const row rows[] = {{nullptr, false, false}, {nullptr, true, false}, {missing.c_str(), false, true},
                      {missing.c_str(), true, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << (r.fd_folder ? r.fd_folder : "the system's") << ", force " << r.force);
    std::remove((dir / "out.png").c_str());
    if (r.force) write_file(dir / "out.png", old);
    publish_rule rule = library_rule();
    if (r.fd_folder != nullptr) rule.fd_folder = r.fd_folder;
    output_file out(rule);
    const int in_fd = open((dir / "in.png").c_str(), O_RDONLY);
    ASSERT_GE(in_fd, 0);
    ASSERT_EQ(PUBLISH_OK, out.open((dir / "out.png").c_str(), in_fd, r.force));
    close(in_fd);
    std::FILE *stream = out.stream();
    ASSERT_NE(nullptr, stream);
    ASSERT_EQ(png.size(), std::fwrite(png.data(), 1, png.size(), stream));
    ASSERT_EQ(0, std::fclose(stream));
    EXPECT_EQ(r.named_meanwhile ? 1u : 0u, leftovers(dir.path).size());
    // What was at the name is still there, untouched, until the end.
    const bytes before_end = file_exists(dir / "out.png") ? read_file(dir / "out.png") : bytes{};
    EXPECT_EQ(r.force ? old : bytes{}, before_end);
    ASSERT_EQ(PUBLISH_OK, out.finish(true));
    EXPECT_EQ(png, read_file(dir / "out.png"));
    EXPECT_TRUE(leftovers(dir.path).empty());
  }
}

// The same without /proc, for real: in a mount namespace of its own (where
// the kernel lets a user make one) with an empty /proc, the library
// converts with and without force and the program converts.
TEST_F(file_case, ConversionsWithoutProc) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
    auto put = [](const char *file, const std::string &text) {
      const int fd = open(file, O_WRONLY);
      const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      _exit(77);
    if (access("/proc/self/fd", F_OK) == 0) _exit(20);
    if (convert(dir / "out.png", 0) != OMB_OK) _exit(21);
    if (convert(dir / "out.png", OMB_FORCE) != OMB_OK) _exit(22);
    write_file(dir / "p.png", png);
    if (!PROGRAM_RUNS_WITHOUT_PROC) _exit(0);
    run_result r = run_program(OMBRETTE_BIN, {"-force", "8", "p.png"}, dir.path);
    if (r.status != 0 || !r.err.empty()) {
      write_file(dir / "program.err", bytes(r.err.begin(), r.err.end()));
      _exit(23);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own here";
  const bytes said = file_exists(dir / "program.err") ? read_file(dir / "program.err") : bytes{};
  EXPECT_EQ(0, WEXITSTATUS(status)) << "20: /proc still there, 21, 22: the library's conversions, 23: the program's, "
                                     << "which said: " << std::string(said.begin(), said.end());
  EXPECT_EQ(converted(png, &o), read_file(dir / "out.png"));
  if (PROGRAM_RUNS_WITHOUT_PROC) {
    EXPECT_TRUE(decode_palette_png(read_file(dir / "p-fs8.png")).ok);
  }
  EXPECT_TRUE(leftovers(dir.path).empty());
}

}  // namespace

namespace {

// The first line of the log that gives libpng's error, less its prefix
// and newline: the message users read.
std::string libpng_error_in(const std::vector<std::string> &lines) {
  const std::string prefix = "rwpng libpng error: ";
  for (const std::string &line : lines)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  return {};
}

}  // namespace

// Every call clears the failure record it is given and, when it fails,
// tells libpng's message (the log's, word for word) and the file that
// failed, as the very argument given.
TEST_F(file_case, FailureTellsLibpngsMessageAndTheFile) {
  bytes bad_crc = png;
  bad_crc[29] ^= 1;  // IHDR's CRC
  write_file(dir / "cut.png", bytes(png.begin(), png.end() - 20));
  write_file(dir / "bad-crc.png", bad_crc);
  write_file(dir / "exists.png", png);
  const std::string in = dir / "in.png", cut = dir / "cut.png", crc = dir / "bad-crc.png",
                    absent = dir / "absent.png", exists = dir / "exists.png", out = dir / "out.png",
                    nowhere = dir / "no-folder/out.png";
  enum which { NO_FILE, INPUT, OUTPUT };
  struct row {
    const char *name;
    std::function<omb_status(const omb_options *)> call;
    omb_status want;
    bool libpng;  // libpng gave a message
    which file;
    const std::string *input, *output;
  };
  const std::uint8_t px[16] = {1, 2, 3, 255, 5, 6, 7, 255, 9, 10, 11, 255, 13, 14, 15, 255};
  const auto file = [](const std::string &from, const std::string &to, unsigned flags) {
    return [&from, &to, flags](const omb_options *opts) { return omb_convert_file(from.c_str(), to.c_str(), opts, flags); };
  };
  const auto data = [](const bytes &b) {
    return [&b](const omb_options *opts) {
      png_bytes result;
      return omb_convert_png(b.data(), b.size(), opts, &result.data, &result.size);
    };
  };
  const bytes cut_bytes = read_file(cut);
  const row rows[] = {
      {"bytes: converted", data(png), OMB_OK, false, NO_FILE, nullptr, nullptr},
      {"bytes: cut short", data(cut_bytes), OMB_ERROR_PNG, true, NO_FILE, nullptr, nullptr},
      {"bytes: IHDR's CRC", data(bad_crc), OMB_ERROR_PNG, true, NO_FILE, nullptr, nullptr},
      {"file: converted", file(in, out, OMB_FORCE), OMB_OK, false, NO_FILE, &in, &out},
      {"file: cut short", file(cut, out, OMB_FORCE), OMB_ERROR_PNG, true, INPUT, &cut, &out},
      {"file: IHDR's CRC", file(crc, out, OMB_FORCE), OMB_ERROR_PNG, true, INPUT, &crc, &out},
      {"file: no input", file(absent, out, OMB_FORCE), OMB_ERROR_IO, false, INPUT, &absent, &out},
      {"file: the output exists", file(in, exists, 0), OMB_ERROR_EXISTS, false, OUTPUT, &in, &exists},
      {"file: no folder for the output", file(in, nowhere, 0), OMB_ERROR_IO, false, OUTPUT, &in, &nowhere},
      {"file: the output is the input", file(in, in, OMB_FORCE), OMB_ERROR_IO, false, OUTPUT, &in, &in},
      {"quantize: 1 colour", [&](const omb_options *opts) {
         omb_options one = *opts;
         one.colors = 1;
         omb_image *img = nullptr;
         return omb_quantize_rgba(px, 2, 2, 8, &one, &img);
       }, OMB_ERROR_ARGUMENT, false, NO_FILE, nullptr, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> lines;
    omb_options opts = o;
    opts.log = [](void *user, const char *m) { static_cast<std::vector<std::string> *>(user)->push_back(m); };
    opts.log_user = &lines;
    omb_failure f;
    omb_failure_init(&f);
    EXPECT_EQ(sizeof f, f.size);
    // What an earlier call left.
    std::snprintf(f.libpng_message, sizeof f.libpng_message, "stale");
    f.file = "stale";
    opts.failure = &f;
    ASSERT_EQ(r.want, r.call(&opts));
    EXPECT_EQ(r.libpng ? libpng_error_in(lines) : std::string(), f.libpng_message);
    if (r.libpng) {
      EXPECT_STRNE("", f.libpng_message);
    }
    const char *want_file = r.file == INPUT ? r.input->c_str() : r.file == OUTPUT ? r.output->c_str() : nullptr;
    EXPECT_EQ(static_cast<const void *>(want_file), static_cast<const void *>(f.file));
  }

  // A record of an older, smaller size: nothing written past it.
  struct {
    omb_failure f;
    unsigned char canary[16];
  } guarded;
  std::memset(&guarded, 0xA5, sizeof guarded);
  const std::size_t message_only = offsetof(omb_failure, libpng_message) + sizeof guarded.f.libpng_message;
  omb_failure_init_size(&guarded.f, message_only);
  const std::vector<unsigned char> after_message(reinterpret_cast<unsigned char *>(&guarded.f) + message_only,
                                                 reinterpret_cast<unsigned char *>(&guarded + 1));
  omb_options opts = o;
  opts.failure = &guarded.f;
  EXPECT_EQ(OMB_ERROR_PNG, omb_convert_file(cut.c_str(), out.c_str(), &opts, OMB_FORCE));
  EXPECT_STRNE("", guarded.f.libpng_message);
  EXPECT_EQ(after_message, std::vector<unsigned char>(reinterpret_cast<unsigned char *>(&guarded.f) + message_only,
                                                      reinterpret_cast<unsigned char *>(&guarded + 1)));
}
