// End to end: the built programs run in a temporary folder.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "tests/support/png_fixture.h"

namespace {

// Compared byte for byte with standard error, so a changed space or line break fails the test. It
// stands alone when the colour count is unreadable and forms the tail of full_usage() when an
// option is refused.
const std::string USAGE_TEXT =
    "   usage:  ombrette [options] <ncolors> [pngfile [pngfile ...]]\n"
    "                    [options] -map mapfile [pngfile [pngfile ...]]\n"
    "   options:\n"
    "      -force         overwrite existing output files\n"
    "      -ordered       use ordered dithering (synonyms:  -nofloyd, -nofs)\n"
    "      -verbose       print status messages (synonyms:  -noquiet)\n"
    "\n"
    "   Quantizes one or more 32-bit RGBA PNGs to 8-bit (or smaller) RGBA-palette\n"
    "   PNGs using either ordered dithering or Floyd-Steinberg diffusion dithering\n"
    "   (default).  The output filename is the same as the input name except that\n"
    "   it ends in \"-fs8.png\" or \"-or8.png\" (unless the input is stdin, in which\n"
    "   case the quantized image will go to stdout).  The default behavior if the\n"
    "   output file exists is to skip the conversion; use -force to overwrite.\n"
    "\n"
    "   NOTE:  the -map option is NOT YET SUPPORTED.\n";

// Pairs the version macros seen at compile time with the versions the loaded libraries report, so
// the text matches as long as the test and the programs are built and run with the same libpng and
// zlib.
std::string full_usage() {
  return std::string("ombrette, version 1.0 of 5 April 2002, by Milo Arndt.\n") +
         "   Compiled with libpng " + PNG_LIBPNG_VER_STRING + "; using libpng " +
         png_get_libpng_ver(nullptr) + ".\n" + "   Compiled with zlib " + ZLIB_VERSION +
         "; using zlib " + zlibVersion() + ".\n\n" + USAGE_TEXT;
}

// A small RGBA image with a few colours, translucent ones among them.
bytes small_png(int w = 6, int h = 4) {
  // Red comes from x and green from y, so the default 6 by 4 image has 24 different pixels, the
  // number the verbose tests expect in "24 colors found". Column 0 has alpha 128 and the others
  // are opaque.
  std::vector<std::uint8_t> px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px.insert(px.end(), {std::uint8_t(40 * x), std::uint8_t(60 * y), 90,
                           std::uint8_t(x == 0 ? 128 : 255)});
  return make_rgba_png(w, h, px);
}

// A photo-like image made by the project's generator.
std::string make_photo(const temp_dir &dir, const std::string &name, int w, int h) {
  run_result r = run_program(MAKE_IMAGES_BIN, {"photo", std::to_string(w), std::to_string(h), name},
                             dir.path);
  // An ASSERT needs a function that returns void, so a failed generator is recorded here and the
  // caller still goes on with the path.
  EXPECT_EQ(0, r.status) << r.err;
  return dir / name;
}

// Runs the serial program with the temporary folder as its working directory, so the arguments and
// the expected messages can use bare file names.
run_result ombrette(const temp_dir &dir, const std::vector<std::string> &args,
                    const std::string &stdin_path = "") {
  return run_program(OMBRETTE_BIN, args, dir.path, stdin_path);
}

// Status 1 stands for a usage error, 4 for a colour count out of range and 2 for an input that
// cannot be opened. The rows with a bad count name no existing file, so the count has to be judged
// before an input is looked for.
TEST(CommandLine, ExitStatusAndMessages) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A leading dash decides which usage text appears: "-8" is an unknown option and gets the full
  // text, while "-" alone and "abc" are read as a count and get the short one. The space in " -5"
  // keeps it from being an option, so it reaches the range check. After the count "-force" is just
  // another file name.
  const row rows[] = {
      {{}, 1, full_usage()},
      {{"-verbose"}, 1, full_usage()},
      {{"-map", "palette.png", "8", "a.png"}, 1, full_usage()},
      {{"-h", "8"}, 1, full_usage()},
      {{"--force", "8"}, 1, full_usage()},
      {{"-o", "8"}, 1, full_usage()},
      {{"-8"}, 1, full_usage()},
      {{"abc", "a.png"}, 1, USAGE_TEXT},
      {{"-", "a.png"}, 1, USAGE_TEXT},
      {{""}, 1, USAGE_TEXT},
      {{"1"}, 4, "number of colors must be greater than 1\n"},
      {{"0"}, 4, "number of colors must be greater than 1\n"},
      {{" -5"}, 4, "number of colors must be greater than 1\n"},
      {{" -99999999999999999999"}, 4, "number of colors must be greater than 1\n"},
      {{"257"}, 4, "number of colors cannot be more than 256\n"},
      {{"99999999999999999999"}, 4, "number of colors cannot be more than 256\n"},
      {{"8", "missing.png"}, 2, "  error:  cannot open missing.png for reading\n"},
      {{"8", "a.png", "-force"}, 2,
       "  error:  cannot open a.png for reading\n  error:  cannot open -force for reading\n"},
  };
  temp_dir dir;
  for (const row &r : rows) {
    // The brackets make an empty argument visible in the trace: {""} shows as [] and no arguments
    // at all as nothing.
    std::string joined;
    for (const std::string &a : r.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    run_result got = ombrette(dir, r.args);
    EXPECT_EQ(r.status, got.status);
    EXPECT_EQ(r.err, got.err);
    // Messages belong on standard error, because standard output may be carrying the image.
    EXPECT_EQ("", got.out);
  }
}

// Calls the parser directly rather than starting a process, which lets the test look at the
// settings themselves.
TEST(CommandLine, OptionPrefixes) {
  struct row {
    std::vector<std::string> args;
    parse_outcome outcome;
    bool floyd, force, verbose;
    // Defaulted so that rows which don't concern this flag can leave it out.
    bool best = false;
  };
  // Later options override earlier ones: "-or" turns diffusion off and the "-fl" after it turns it
  // on again. Longer prefixes decide between neighbours: "-fs" is diffusion but "-f" and "-fx" are
  // force, and "-nofs" stops diffusion where "-nof" and "-nofx" cancel force. "-o" and "-no" are
  // too short to choose and are refused.
  const row rows[] = {
      {{"8"}, PARSE_OK, true, false, false},
      {{"-fs", "8"}, PARSE_OK, true, false, false},
      {{"-or", "-fl", "8"}, PARSE_OK, true, false, false},
      {{"-nofs", "8"}, PARSE_OK, false, false, false},
      {{"-nofl", "8"}, PARSE_OK, false, false, false},
      {{"-ordered", "8"}, PARSE_OK, false, false, false},
      {{"-or", "8"}, PARSE_OK, false, false, false},
      {{"-f", "8"}, PARSE_OK, true, true, false},
      {{"-fx", "8"}, PARSE_OK, true, true, false},
      {{"-force", "-nof", "8"}, PARSE_OK, true, false, false},
      {{"-f", "-nofx", "8"}, PARSE_OK, true, false, false},
      {{"-version", "8"}, PARSE_OK, true, false, true},
      {{"-v", "-q", "8"}, PARSE_OK, true, false, false},
      {{"-q", "-noq", "8"}, PARSE_OK, true, false, true},
      {{"-v", "-nov", "8"}, PARSE_OK, true, false, false},
      {{"-b", "8"}, PARSE_OK, true, false, false, true},
      {{"-best", "-or", "8"}, PARSE_OK, false, false, false, true},
      {{"-bx", "-v", "8"}, PARSE_OK, true, false, true, true},
      {{"-nob", "8"}, PARSE_FULL_USAGE, true, false, false},
      {{"-o", "8"}, PARSE_FULL_USAGE, true, false, false},
      {{"-no", "8"}, PARSE_FULL_USAGE, true, false, false},
  };
  for (const row &r : rows) {
    // Owns the characters that argv points to. It must be complete before the pointers are taken,
    // since growing the vector could move the strings and leave argv dangling.
    std::vector<std::string> store{"ombrette"};
    store.insert(store.end(), r.args.begin(), r.args.end());
    std::vector<char *> argv;
    for (std::string &s : store) argv.push_back(s.data());
    run_settings s;
    SCOPED_TRACE(store[1]);
    // No null pointer closes argv here, so argc is what tells the parser where the arguments end.
    ASSERT_EQ(r.outcome, parse_command_line(int(argv.size()), argv.data(), s));
    // The flags in a refused row are fillers; the settings mean something to this test when
    // parsing succeeds.
    if (r.outcome != PARSE_OK) continue;
    EXPECT_EQ(r.floyd, s.floyd);
    EXPECT_EQ(r.force, s.force);
    EXPECT_EQ(r.verbose, s.verbose);
    EXPECT_EQ(r.best, s.best);
    // The suffix has to follow the final diffusion setting, not the first option that touched it.
    EXPECT_STREQ(r.floyd ? "-fs8.png" : "-or8.png", s.output_suffix);
    // No row has a file name after the count, which is what selects standard input.
    EXPECT_TRUE(s.using_stdin);
  }
}

// Covers the reading of the number alone. Range is judged elsewhere: "\t-3" is accepted here
// although the program refuses counts below 2.
TEST(CommandLine, ColorCountReadsLikePercentD) {
  struct row {
    const char *text;
    bool ok;
    std::int32_t value;
  };
  // White space and one sign may come first, and reading stops at the first character that is not
  // a digit, so "16x" gives 16. Values beyond 32 bits are clamped: 2147483648 becomes 2147483647.
  // A sign must touch its digits, which is why "- 5" fails. The minimum is written as a
  // subtraction because 2147483648 does not fit an int.
  const row rows[] = {
      {"16", true, 16},          {"16x", true, 16},        {"  +16", true, 16},
      {"\t-3", true, -3},        {"2", true, 2},           {"256", true, 256},
      {"2147483647", true, 2147483647},
      {"2147483648", true, 2147483647},
      {"-2147483649", true, -2147483647 - 1},
      {"x16", false, 0},         {"", false, 0},           {"+", false, 0},
      {"- 5", false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    std::int32_t v = 0;
    ASSERT_EQ(r.ok, parse_color_count(r.text, v));
    if (r.ok) {
      EXPECT_EQ(r.value, v);
    }
  }
}

// Follows "16x" through the whole program, to show that the lenient reading of the count also
// holds outside the parser.
TEST(CommandLine, ColorCountWithTrailingCharactersConverts) {
  temp_dir dir;
  write_file(dir / "a.png", small_png());
  run_result r = ombrette(dir, {"16x", "a.png"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(decode_palette_png(read_file(dir / "a-fs8.png")).ok);
}

TEST(Pipeline, OutputNames) {
  temp_dir dir;
  // The folder must exist before "dir.png/a" is written, and its own name ends in ".png" to show
  // that a suffix in the middle of a path is left alone.
  ASSERT_EQ(0, mkdir((dir / "dir.png").c_str(), 0755));
  const bytes png = small_png();
  struct row {
    std::string input, fs, ordered;
  };
  // A final ".png" in lower case is replaced; any other ending is kept and the suffix is added
  // after it. So ".png" shrinks to nothing before "-fs8.png", while "png" without its dot stays
  // whole.
  const row rows[] = {
      {"photo.png", "photo-fs8.png", "photo-or8.png"},
      {"plain", "plain-fs8.png", "plain-or8.png"},
      {"shot.PNG", "shot.PNG-fs8.png", "shot.PNG-or8.png"},
      {"dir.png/a", "dir.png/a-fs8.png", "dir.png/a-or8.png"},
      {".png", "-fs8.png", "-or8.png"},
      {"png", "png-fs8.png", "png-or8.png"},
  };
  // The inputs go into one command line per mode, so two runs cover the whole table and also show
  // that one name doesn't affect the next.
  std::vector<std::string> args{"8"}, ordered{"-ordered", "8"};
  for (const row &r : rows) {
    write_file(dir / r.input, png);
    args.push_back(r.input);
    ordered.push_back(r.input);
  }
  run_result fs = ombrette(dir, args);
  ASSERT_EQ(0, fs.status) << fs.err;
  run_result od = ombrette(dir, ordered);
  ASSERT_EQ(0, od.status) << od.err;
  for (const row &r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_TRUE(decode_palette_png(read_file(dir / r.fs)).ok);
    EXPECT_TRUE(decode_palette_png(read_file(dir / r.ordered)).ok);
  }
}

// The best-quality mode names its outputs by the diffusion setting, and
// gives the same bytes in both programs and in every run (its diffusion
// has no random start).
TEST(Pipeline, BestModeOutputs) {
  temp_dir dir;
  // The row's output is compared across three runs, so the photo is made once and shared.
  const std::string photo = make_photo(dir, "p.png", 96, 64);
  struct row {
    std::vector<std::string> options;
    const char *output;
  };
  const row rows[] = {{{"-best"}, "p-fs8.png"}, {{"-b", "-ordered"}, "p-or8.png"}, {{"-nofs", "-be"}, "p-or8.png"}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.output);
    std::vector<std::string> args = r.options;
    // Needed because the three runs of a row write the same name, and two of the rows share
    // p-or8.png.
    args.insert(args.end(), {"-force", "12", "p.png"});
    ASSERT_EQ(0, ombrette(dir, args).status);
    // Read now, before the next run replaces the file.
    const bytes first = read_file(dir / r.output);
    const decoded_palette_png d = decode_palette_png(first);
    ASSERT_TRUE(d.ok);
    // Three bytes per entry, so twelve colours take at most 36 bytes. The 4-bit depth checked next
    // also implies more than 4 entries, since up to 4 would fit in 2 bits.
    EXPECT_LE(d.palette.size(), 12u * 3);
    EXPECT_EQ(4, d.bit_depth);
    // The same arguments go to the parallel program, which overwrites the file just read.
    ASSERT_EQ(0, run_program(OMBRETTE_MP_BIN, args, dir.path).status);
    EXPECT_EQ(first, read_file(dir / r.output));
    ASSERT_EQ(0, ombrette(dir, args).status);
    EXPECT_EQ(first, read_file(dir / r.output));
  }
}

TEST(Pipeline, ExistingOutputIsKeptWithoutForce) {
  temp_dir dir;
  write_file(dir / "a.png", small_png());
  // Three bytes that cannot be a PNG, so a kept file is easily told from a converted one.
  const bytes old = {'o', 'l', 'd'};
  write_file(dir / "a-fs8.png", old);

  run_result r = ombrette(dir, {"8", "a.png"});
  EXPECT_EQ(15, r.status);
  EXPECT_EQ("  error:  a-fs8.png exists; not overwriting\n", r.err);
  EXPECT_EQ(old, read_file(dir / "a-fs8.png"));

  // A dangling link counts as taken: nothing is created through it.
  ASSERT_EQ(0, symlink("nowhere.png", (dir / "a-or8.png").c_str()));
  // Ordered mode is used so that the link has a name of its own, apart from the ordinary file
  // checked above.
  r = ombrette(dir, {"-ordered", "8", "a.png"});
  EXPECT_EQ(15, r.status);
  EXPECT_EQ("  error:  a-or8.png exists; not overwriting\n", r.err);
  EXPECT_FALSE(file_exists(dir / "nowhere.png"));

  // The same command as the first one plus -force, on the file that was kept then.
  r = ombrette(dir, {"-force", "8", "a.png"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(decode_palette_png(read_file(dir / "a-fs8.png")).ok);
}

// An output name that leads to the input file itself is refused before
// anything is truncated, forced or not; the batch goes on.
TEST(Pipeline, OutputThatIsTheInputIsRefused) {
  struct row {
    const char *how;
    // Makes c-fs8.png lead to c.png in the given folder and returns 0 on success. The lambdas
    // capture nothing, which is what lets them convert to a plain function pointer.
    int (*make)(const std::string &dir);
  };
  const row rows[] = {
      {"hard link", [](const std::string &d) { return link((d + "/c.png").c_str(), (d + "/c-fs8.png").c_str()); }},
      {"symbolic link", [](const std::string &d) { return symlink("c.png", (d + "/c-fs8.png").c_str()); }},
      {"path through ..",
       [](const std::string &d) {
         // The bitwise or gives 0 when both calls succeed. The two may run in either order, as
         // symlink() does not look at its target.
         return mkdir((d + "/sub").c_str(), 0755) | symlink("sub/../c.png", (d + "/c-fs8.png").c_str());
       }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.how);
    // A new folder for each row, because every row creates c-fs8.png.
    temp_dir dir;
    const bytes input = small_png();
    write_file(dir / "c.png", input);
    write_file(dir / "d.png", small_png(3, 3));
    ASSERT_EQ(0, r.make(dir.path));

    run_result forced = ombrette(dir, {"-force", "8", "c.png", "d.png"});
    // The status stays 16 although d.png, the last file, converts: a later success does not clear
    // an earlier failure.
    EXPECT_EQ(16, forced.status);
    EXPECT_EQ("  error:  c-fs8.png is the input file c.png; not overwriting\n", forced.err);
    // The input is compared in full, since opening the output for truncation would have emptied it
    // through the link.
    EXPECT_EQ(input, read_file(dir / "c.png"));
    EXPECT_TRUE(decode_palette_png(read_file(dir / "d-fs8.png")).ok);

    run_result kept = ombrette(dir, {"8", "c.png"});
    // Without -force the name is refused for existing before the question of which file it leads
    // to comes up, hence 15 and not 16.
    EXPECT_EQ(15, kept.status);
    EXPECT_EQ("  error:  c-fs8.png exists; not overwriting\n", kept.err);
    EXPECT_EQ(input, read_file(dir / "c.png"));
  }
  // -force still replaces what a link leads to when that is another file.
  temp_dir dir;
  write_file(dir / "c.png", small_png());
  write_file(dir / "other.png", {'o', 'l', 'd'});
  ASSERT_EQ(0, symlink("other.png", (dir / "c-fs8.png").c_str()));
  run_result r = ombrette(dir, {"-force", "8", "c.png"});
  EXPECT_EQ(0, r.status) << r.err;
  // Read under its own name, which shows that the image went through the link to its target
  // instead of replacing the link.
  EXPECT_TRUE(decode_palette_png(read_file(dir / "other.png")).ok);
}

// Two forced runs with diffusion (each with its own random start) on one
// output, started together: each publishes a whole file in one step, so the
// name holds one valid PNG after every round.
TEST(Publishing, RacingRunsLeaveOneWholeFile) {
  temp_dir dir;
  make_photo(dir, "p.png", 400, 300);
  const int rounds = 25;
  for (const char *program : {OMBRETTE_BIN, OMBRETTE_MP_BIN}) {
    SCOPED_TRACE(program);
    int whole = 0;
    for (int round = 0; round < rounds; ++round) {
      // The shell takes the program as $0. The status of the foreground run is saved in b before
      // wait replaces $?, and wait $! then gives that of the background run, so "0 0" means that
      // both succeeded.
      run_result r = run_program(
          "/bin/sh", {"-c", "\"$0\" -force 256 p.png & \"$0\" -force 256 p.png; b=$?; wait $!; echo $? $b", program},
          dir.path);
      EXPECT_EQ("0 0\n", r.out) << r.err;
      EXPECT_EQ("", r.err);
      // The flag counts as 0 or 1, so the sum can be compared with the number of rounds.
      whole += decode_palette_png(read_file(dir / "p-fs8.png")).ok;
    }
    EXPECT_EQ(rounds, whole);
    // Without -force, on a free name: one run takes it, the other is told
    // it exists, early or as it would take it.
    for (int round = 0; round < rounds; ++round) {
      // Frees the name again; in the first round this removes what the forced runs left.
      std::remove((dir / "p-fs8.png").c_str());
      // Each run has its own error file, so their messages cannot mix and the loser can be either
      // one.
      run_result r = run_program(
          "/bin/sh", {"-c", "\"$0\" 256 p.png 2>e1 & \"$0\" 256 p.png 2>e2; b=$?; wait $!; echo $? $b", program},
          dir.path);
      EXPECT_TRUE(r.out == "0 15\n" || r.out == "15 0\n") << r.out;
      const bytes e1 = read_file(dir / "e1"), e2 = read_file(dir / "e2");
      // Joining the two files checks both at once: one holds the message and the other must be
      // empty, in whichever order.
      EXPECT_EQ("  error:  p-fs8.png exists; not overwriting\n", std::string(e1.begin(), e1.end()) +
                                                                  std::string(e2.begin(), e2.end()));
      EXPECT_TRUE(decode_palette_png(read_file(dir / "p-fs8.png")).ok);
    }
    // Losing the race must not leave a temporary file behind any more than winning it.
    EXPECT_TRUE(temporaries_in(dir.path).empty());
  }
}

// A forced run replaces the output's name alone: another name of the old
// file keeps its bytes, and the new file has the old one's mode, and its
// owner and group where the caller may give them (root).
TEST(Publishing, ForcedOutputReplacesOnlyItsNameAndKeepsItsMode) {
  struct row {
    mode_t mode;
    bool other_owner;
  };
  // None of these is 0644, which a new file commonly gets under a umask of 022, so a match shows
  // that the mode was carried over from the old file.
  const row rows[] = {{0600, false}, {0640, false}, {0604, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::oct << r.mode << (r.other_owner ? ", owned by nobody" : ""));
    if (r.other_owner && geteuid() != 0) continue;  // only root may give a file away
    temp_dir dir;
    write_file(dir / "a.png", small_png());
    const bytes old = {'o', 'l', 'd'};
    write_file(dir / "other.png", old);
    // Set explicitly, because the umask limits the mode a file is created with.
    ASSERT_EQ(0, chmod((dir / "other.png").c_str(), r.mode));
    if (r.other_owner) {
      ASSERT_EQ(0, chown((dir / "other.png").c_str(), 65534, 65534));
    }
    // The output name and other.png are now two names of one file. Writing into that file would
    // change both, while putting a new file at the name leaves other.png as it was.
    ASSERT_EQ(0, link((dir / "other.png").c_str(), (dir / "a-fs8.png").c_str()));

    run_result run = ombrette(dir, {"-force", "8", "a.png"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(old, read_file(dir / "other.png"));
    EXPECT_TRUE(decode_palette_png(read_file(dir / "a-fs8.png")).ok);
    struct stat st {};
    ASSERT_EQ(0, stat((dir / "a-fs8.png").c_str(), &st));
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(r.mode, st.st_mode & 07777);
    // The old file had two names; a count of 1 shows that a different file is now at the output
    // name.
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ(r.other_owner ? 65534u : geteuid(), st.st_uid);
    EXPECT_EQ(r.other_owner ? 65534u : getegid(), st.st_gid);
    EXPECT_TRUE(temporaries_in(dir.path).empty());
  }
}

// A forced run killed at any moment leaves the earlier output whole at the
// name: the new one takes the name only once written.
TEST(Publishing, AKilledForcedRunLeavesTheEarlierOutputWhole) {
  temp_dir dir;
  // Large enough that a run should still be busy when the kill arrives.
  make_photo(dir, "big.png", 1500, 1000);
  run_result first = ombrette(dir, {"256", "big.png"});
  ASSERT_EQ(0, first.status) << first.err;
  const bytes earlier = read_file(dir / "big-fs8.png");
  int killed = 0;
  // Different delays aim the kill at different stages of the run.
  for (const char *delay : {"0.02", "0.06", "0.1", "0.15"}) {
    SCOPED_TRACE(delay);
    // The shell gets the program as $0 and the delay as $1. A process ended by signal 9 is
    // reported by wait as 128 + 9 = 137.
    run_result r = run_program(
        "/bin/sh", {"-c", "\"$0\" -force 256 big.png & p=$!; sleep $1; kill -9 $p; wait $p; echo $?", OMBRETTE_BIN, delay},
        dir.path);
    killed += r.out == "137\n";
    const bytes now = read_file(dir / "big-fs8.png");
    // A run may finish before its kill, and its random start can make the bytes differ from the
    // earlier ones, so a complete new PNG is accepted as well.
    EXPECT_TRUE(now == earlier || decode_palette_png(now).ok) << r.out;
  }
  // Without this the test would pass even if every run had ended before its kill, having shown
  // nothing.
  EXPECT_GT(killed, 0) << "no run was killed before it ended";
}

TEST(Pipeline, OutputThatCannotBeCreated) {
  temp_dir dir;
  write_file(dir / "a.png", small_png());
  ASSERT_EQ(0, mkdir((dir / "a-fs8.png").c_str(), 0755));  // fails for root too
  // With -force an existing name is no reason to refuse, so the run gets as far as trying to write
  // and fails because a folder is there.
  run_result r = ombrette(dir, {"-force", "8", "a.png"});
  EXPECT_EQ(16, r.status);
  EXPECT_EQ("  error:  cannot open a-fs8.png for writing\n", r.err);
}

TEST(Pipeline, NotAPngLeavesAnEmptyOutput) {
  temp_dir dir;
  // Begins with a GIF signature, so reading fails at the PNG signature check.
  write_file(dir / "a.png", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0});
  run_result r = ombrette(dir, {"8", "a.png"});
  EXPECT_EQ(21, r.status);
  EXPECT_EQ("  rwpng_read_image() error\n", r.err);
  // The output name is taken even though no image could be read. That is why the second run,
  // without -force, stops at 15 instead of reading the input again.
  EXPECT_TRUE(file_exists(dir / "a-fs8.png"));
  EXPECT_TRUE(read_file(dir / "a-fs8.png").empty());
  r = ombrette(dir, {"8", "a.png"});
  EXPECT_EQ(15, r.status);
}

TEST(Pipeline, StandardInputToStandardOutput) {
  temp_dir dir;
  write_file(dir / "in.png", small_png());
  // No file name follows the count, so the image comes from standard input and the result goes to
  // standard output, while the messages keep to standard error.
  run_result r = ombrette(dir, {"-verbose", "8"}, dir / "in.png");
  ASSERT_EQ(0, r.status) << r.err;
  // A position of 0 means that the text starts with this; the later lines are left open.
  EXPECT_EQ(0u, r.err.find("stdin:\n  making histogram...24 colors found\n  choosing 8 colors...\n"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("\n\nNo errors detected while quantizing 1 image.\n"));
  decoded_palette_png d = decode_palette_png(bytes(r.out.begin(), r.out.end()));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(6, d.width);
  EXPECT_EQ(8u * 3, d.palette.size());
  EXPECT_FALSE(file_exists(dir / "stdin-fs8.png"));
}

TEST(Pipeline, BatchGoesOnAndReportsTheLastFailure) {
  temp_dir dir;
  write_file(dir / "a.png", small_png());
  write_file(dir / "b.png", small_png());
  // Blocks the first input, so that its failure is followed by a success.
  write_file(dir / "a-fs8.png", {'x'});

  run_result r = ombrette(dir, {"-verbose", "8", "a.png", "b.png"});
  EXPECT_EQ(15, r.status);
  EXPECT_EQ(0u, r.err.find("a.png:\n  error:  a-fs8.png exists; not overwriting\n\nb.png:\n"))
      << r.err;
  const std::string summary = "There were errors quantizing 1 file out of a total of 2 files.\n";
  // Compares the tail of the messages, so the summary must be the last thing printed.
  EXPECT_EQ(summary, r.err.substr(r.err.size() - summary.size()));
  EXPECT_TRUE(decode_palette_png(read_file(dir / "b-fs8.png")).ok);

  // Two different failures, 15 for a.png and then 2 for c.png: the later one becomes the exit
  // status.
  r = ombrette(dir, {"8", "a.png", "c.png"});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("  error:  a-fs8.png exists; not overwriting\n  error:  cannot open c.png for reading\n",
            r.err);

  // With -force a.png now converts, leaving the missing c.png as the one failure among three.
  r = ombrette(dir, {"-v", "-f", "8", "a.png", "c.png", "b.png"});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos,
            r.err.find("There were errors quantizing 1 file out of a total of 3 files.\n"));
  // The forced run has just written a-fs8.png, so a.png is refused again and both files fail,
  // which also checks the plural wording.
  r = ombrette(dir, {"-v", "8", "a.png", "c.png"});
  EXPECT_NE(std::string::npos,
            r.err.find("There were errors quantizing 2 files out of a total of 2 files.\n"));
  r = ombrette(dir, {"-v", "-f", "8", "a.png", "b.png"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("No errors detected while quantizing 2 images.\n"));
}

TEST(Pipeline, VerboseTranscript) {
  temp_dir dir;
  write_file(dir / "a.png", small_png());
  run_result r = ombrette(dir, {"-verbose", "-ordered", "8", "a.png"});
  ASSERT_EQ(0, r.status) << r.err;
  decoded_palette_png d = decode_palette_png(read_file(dir / "a-or8.png"));
  ASSERT_TRUE(d.ok);
  // How many entries keep transparency depends on the palette chosen, so the number is taken from
  // the written file and the message must agree with it.
  const std::size_t left = d.alpha.size();
  EXPECT_EQ("a.png:\n"
            "  making histogram...24 colors found\n"
            "  choosing 8 colors...\n"
            "  writing 4-bit colormapped image\n"
            "  remapping colormap to eliminate opaque tRNS-chunk entries..." +
                std::to_string(left) + (left == 1 ? " entry" : " entries") + " left\n" +
                "  mapping image to new colors...\n"
                "\n"
                "No errors detected while quantizing 1 image.\n",
            r.err);
  // Eight colours need 3 bits, and the next depth a PNG palette image can have is 4.
  EXPECT_EQ(4, d.bit_depth);
}

// Every stream a file opened is closed, whatever its result: under a limit
// of a few descriptors, a long batch of refusals still opens every input.
TEST(Pipeline, NoStreamOutlivesItsFile) {
  temp_dir dir;
  std::string names;
  write_file(dir / "a.png", small_png());
  write_file(dir / "junk.png", {'n', 'o'});
  for (int i = 0; i < 40; ++i) {
    write_file(dir / ("f" + std::to_string(i) + ".png"), small_png());
    write_file(dir / ("f" + std::to_string(i) + "-fs8.png"), {'x'});
    // Every good file is followed by junk.png, so the batch alternates between two ways of ending
    // a file, 80 names in all before a.png.
    names += " f" + std::to_string(i) + ".png junk.png";
  }
  // The limit of 10 includes the three standard streams, which leaves 7. Using exec puts the
  // program itself under the limit in place of the shell.
  run_result r = run_program("/bin/sh", {"-c", std::string("ulimit -n 10; exec ") + OMBRETTE_BIN +
                                                   " -force 8" + names + " a.png"},
                             dir.path);
  EXPECT_EQ(21, r.status);  // the last failure is junk.png's
  // One stream left open per file would use up the limit within a few names, and later opens would
  // then fail with this message.
  EXPECT_EQ(std::string::npos, r.err.find("cannot open")) << r.err.substr(0, 400);
  EXPECT_TRUE(decode_palette_png(read_file(dir / "a-fs8.png")).ok);
  write_file(dir / "a-fs8.png", {'x'});
  r = run_program("/bin/sh", {"-c", std::string("ulimit -n 10; exec ") + OMBRETTE_BIN + " 8" + names + " a.png"},
                  dir.path);
  // Now every output exists, junk-fs8.png included since the forced run created it, so the whole
  // batch is made of refusals.
  EXPECT_EQ(15, r.status);
  EXPECT_EQ(std::string::npos, r.err.find("cannot open")) << r.err.substr(0, 400);
}

TEST(Pipeline, LongInputNameIsTruncated) {
  temp_dir dir;
  std::string rel;
  for (int i = 0; i < 4; ++i) {
    // Folder names of 200 characters stay below the usual limit of 255 for one path component
    // while the whole path grows past 1015.
    rel += std::string(200, char('a' + i));
    ASSERT_EQ(0, mkdir((dir / rel).c_str(), 0755));
    rel += "/";
  }
  const std::string name = rel + std::string(230, 'f') + ".png";  // 1034 characters
  ASSERT_GT(name.size(), 1015u);
  write_file(dir / name, small_png());
  run_result r = ombrette(dir, {"8", name});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("  warning:  base filename [" + name + "] will be truncated\n", r.err);
  // The cut falls among the f's, so the ".png" is lost with the rest and the suffix is added to
  // all 1015 characters kept.
  EXPECT_TRUE(decode_palette_png(read_file(dir / (name.substr(0, 1015) + "-fs8.png"))).ok);

  // A ".png" that ends the first 1015 characters is replaced.
  const std::string exact = rel + std::string(1015 - rel.size() - 4, 'g') + ".png" + "x";
  // The folders take 804 characters, so 207 g's and ".png" end exactly at 1015 and the "x" is what
  // gets cut. The remaining ".png" is then removed, leaving 1011 characters before the suffix.
  write_file(dir / exact, small_png());
  r = ombrette(dir, {"8", exact});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(decode_palette_png(read_file(dir / (exact.substr(0, 1011) + "-fs8.png"))).ok);
}

TEST(Pipeline, WriteFailureIsTheFileResult) {
  temp_dir dir;
  write_file(dir / "small.png", small_png());
  make_photo(dir, "big.png", 300, 200);
  png_recipe il;
  il.width = 64;
  il.height = 64;
  il.interlace = true;
  // The pixels all differ, which gives far more than 256 colours and an output too large to stay
  // in a buffer. The modulo and the factors keep each sample within 0 to 255.
  for (int i = 0; i < 64 * 64; ++i) il.samples.insert(il.samples.end(), {unsigned(i % 251), unsigned(i / 64 * 3), unsigned(i % 7 * 30), 255});
  write_file(dir / "il.png", make_png(il));

  // Small enough to sit in the stream's buffer: the flush at the end fails.
  run_result r = run_program(OMBRETTE_BIN, {"8"}, dir.path, dir / "small.png", {}, "/dev/full");
  // /dev/full accepts being opened and then refuses written data for lack of space, so the failure
  // comes when the buffer is flushed.
  EXPECT_EQ(55, r.status);
  EXPECT_EQ("  error:  cannot write stdout\n", r.err);
  // Large: libpng's own write fails in the middle of the rows.
  r = run_program(OMBRETTE_BIN, {"8"}, dir.path, dir / "big.png", {}, "/dev/full");
  EXPECT_EQ(55, r.status);
  EXPECT_EQ(0u, r.err.find("rwpng libpng error: ")) << r.err;
  // The first and the last match are at one position, so the error is reported once.
  EXPECT_EQ(r.err.find("rwpng libpng error: "), r.err.rfind("rwpng libpng error: "));
  r = run_program(OMBRETTE_BIN, {"256"}, dir.path, dir / "il.png", {}, "/dev/full");
  // An interlaced image reports its write failure with a status of its own, 45 instead of 55.
  EXPECT_EQ(45, r.status) << r.err;
}

// Standard descriptors closed by the caller: no file the run opens takes
// their numbers, so messages (progress lines, libpng's warning) never reach
// the output, which is the one written with them open; an image bound for a
// closed standard output is still a write error.
TEST(Pipeline, ClosedStandardDescriptorsTakeNoFile) {
  temp_dir dir;
  write_file(dir / "a.png", small_png());
  png_recipe warned;  // a tEXt chunk whose CRC is wrong: libpng warns and reads on
  warned.width = 5;
  warned.height = 3;
  for (int i = 0; i < 15; ++i) warned.samples.insert(warned.samples.end(), {unsigned(i * 17), 80, 200, 255});
  warned.text_before.push_back({"Comment", "checked", false, false});
  bytes w = make_png(warned);
  const std::string text = "tEXt";
  // Finds the chunk by its type name. The four bytes before it hold the length of its data, high
  // byte first.
  const auto at = std::search(w.begin(), w.end(), text.begin(), text.end()) - w.begin();
  ASSERT_LT(std::size_t(at), w.size());
  const std::size_t length = std::size_t(w[at - 4]) << 24 | w[at - 3] << 16 | w[at - 2] << 8 | w[at - 1];
  // Past the type (4 bytes) and the data comes the 4-byte CRC, and + 3 reaches its last byte. For
  // "Comment", a zero byte and "checked" the length is 15, so this is at + 22. Flipping one bit
  // makes the CRC wrong and leaves the text intact.
  w[at + 4 + length + 3] ^= 1;
  write_file(dir / "w.png", w);
  // Gives diffusion the same start in both runs, without which their bytes could not be compared.
  const std::vector<std::string> clock = {std::string("LD_PRELOAD=") + FIXED_CLOCK_LIB};

  struct named_case {
    std::string program, args, input, closed;
  };
  // In the shell ">&-" closes standard output, "2>&-" standard error and "<&-" standard input. A
  // newly opened file gets the lowest free number, so one opened carelessly would become the place
  // where messages go.
  const std::vector<named_case> cases = {
      {OMBRETTE_BIN, "-verbose 256", "a.png", ">&- 2>&-"},
      {OMBRETTE_BIN, "-verbose 256", "a.png", "<&- >&- 2>&-"},
      {OMBRETTE_MP_BIN, "-verbose 256", "a.png", ">&- 2>&-"},
      {OMBRETTE_BIN, "256", "w.png", ">&- 2>&-"},
      {OMBRETTE_MP_BIN, "-verbose -ordered 8", "w.png", ">&- 2>&-"},
  };
  for (const named_case &c : cases) {
    SCOPED_TRACE(c.program + " " + c.args + " " + c.input + " " + c.closed);
    // The inputs have one-letter names, so the first character is the base: "w.png" with -ordered
    // gives w-or8.png.
    const std::string output = c.input.substr(0, 1) + (c.args.find("-ordered") == std::string::npos ? "-fs8.png" : "-or8.png");
    const std::string command = "exec " + c.program + " " + c.args + " " + c.input;
    run_result open_run = run_program("/bin/sh", {"-c", command}, dir.path, "", clock);
    ASSERT_EQ(0, open_run.status) << open_run.err;
    EXPECT_FALSE(open_run.err.empty());  // there were messages to misplace
    const bytes want = read_file(dir / output);
    ASSERT_TRUE(decode_palette_png(want).ok);
    // The second run has no -force and would refuse the name if the first output were still there.
    ASSERT_EQ(0, std::remove((dir / output).c_str()));
    run_result closed_run = run_program("/bin/sh", {"-c", command + " " + c.closed}, dir.path, "", clock);
    EXPECT_EQ(0, closed_run.status);
    // Comparing all bytes also catches a message added after the image, which a decoder might not
    // notice.
    EXPECT_EQ(want, read_file(dir / output));
    std::remove((dir / output).c_str());
  }

  for (const std::string program : {OMBRETTE_BIN, OMBRETTE_MP_BIN})
    for (const std::string closed : {">&-", ">&- 2>&-"}) {
      SCOPED_TRACE(program + " " + closed);
      run_result r = run_program("/bin/sh", {"-c", "exec " + program + " 8 <a.png " + closed}, dir.path);
      EXPECT_EQ(55, r.status);
      // With standard error closed too the message has nowhere to go, and the exit status alone
      // tells of the failure.
      EXPECT_EQ(closed.find("2>&-") == std::string::npos ? "  error:  cannot write stdout\n" : "", r.err);
    }
}

TEST(Pipeline, TooManyColorsLowersThePrecision) {
  temp_dir dir;
  // 40000 distinct opaque colours.
  std::vector<std::uint8_t> px;
  // Red and green together hold the 16 bits of i, so the 200 by 200 pixels all differ whatever
  // blue is.
  for (int i = 0; i < 40000; ++i)
    px.insert(px.end(), {std::uint8_t(i & 0xFF), std::uint8_t(i >> 8), std::uint8_t(i * 7), 255});
  write_file(dir / "many.png", make_rgba_png(200, 200, px));
  run_result r = ombrette(dir, {"-verbose", "-ordered", "256", "many.png"});
  ASSERT_EQ(0, r.status) << r.err;
  // The histogram gives up at 8-bit precision, the samples are scaled to 0..127 and counting
  // starts over. The text stops before the second result.
  EXPECT_EQ(0u, r.err.find("many.png:\n  making histogram...too many colors!\n"
                           "  scaling colors from maxval=255 to maxval=127 to improve clustering...\n"
                           "  making histogram..."))
      << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("  rescaling colormap colors from maxval=127 to maxval=255\n"));
  decoded_palette_png d = decode_palette_png(read_file(dir / "many-or8.png"));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(256u * 3, d.palette.size());
  EXPECT_TRUE(d.alpha.empty());  // opaque stays opaque at every precision
  // Every palette sample is a value of the 0..127 scale rescaled to 0..255.
  std::vector<bool> reachable(256, false);
  // Rounded division: 1 becomes (255 + 63) / 127 = 2 and 127 becomes 255. That reaches 128 of the
  // 256 values, so a sample of 1, for one, would show that the scaling was skipped.
  for (unsigned c = 0; c <= 127; ++c) reachable[(c * 255 + 63) / 127] = true;
  for (std::uint8_t v : d.palette) EXPECT_TRUE(reachable[v]) << int(v);
}

TEST(Pipeline, SingleColourGivesAOneEntryPalette) {
  temp_dir dir;
  // 36 bytes are 9 pixels of 4 samples, so red, green, blue and alpha are all 77.
  write_file(dir / "one.png", make_rgba_png(3, 3, std::vector<std::uint8_t>(36, 77)));
  run_result r = ombrette(dir, {"-verbose", "256", "one.png"});
  ASSERT_EQ(0, r.status) << r.err;
  // The image has fewer colours than were asked for, so there is nothing to choose and that step
  // must not be announced.
  EXPECT_EQ(std::string::npos, r.err.find("choosing"));
  decoded_palette_png d = decode_palette_png(read_file(dir / "one-fs8.png"));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(1, d.bit_depth);
  EXPECT_EQ((std::vector<std::uint8_t>{77, 77, 77}), d.palette);
  // An alpha of 77 is not opaque, so the single entry must keep its place in the tRNS chunk.
  EXPECT_EQ((std::vector<std::uint8_t>{77}), d.alpha);
  EXPECT_EQ(std::vector<std::uint8_t>(9, 0), d.indices);
}

// ombrette-mp writes the same bytes as ombrette, with and without diffusion,
// whatever the size of its thread team.
TEST(Programs, ParallelProgramWritesTheSameFiles) {
  temp_dir dir;
  make_photo(dir, "photo.png", 320, 240);
  run_result g = run_program(MAKE_IMAGES_BIN, {"graphic", "200", "150", "graphic.png"}, dir.path);
  ASSERT_EQ(0, g.status);
  // Diffusion starts from the clock, so both programs need the same time for their files to match.
  const std::vector<std::string> clock = {std::string("LD_PRELOAD=") + FIXED_CLOCK_LIB};
  for (const std::string input : {"photo.png", "graphic.png"})
    for (const std::string colors : {"2", "7", "256"})
      for (const std::string mode : {"-fs", "-ordered"}) {
        SCOPED_TRACE(input + " " + colors + " " + mode);
        const std::string out = dir / "ref.png";
        // The image comes in on standard input and standard output is sent to a file, so every
        // program and team size can have its own output name.
        run_result ref = run_program(OMBRETTE_BIN, {mode, colors}, dir.path, dir / input, clock, out);
        ASSERT_EQ(0, ref.status) << ref.err;
        const bytes want = read_file(out);
        for (const std::string threads : {"1", "2", "7"}) {
          // A new copy for each team size, so that one OMP_NUM_THREADS setting doesn't pile up on
          // another.
          std::vector<std::string> env = clock;
          env.push_back("OMP_NUM_THREADS=" + threads);
          const std::string mp_out = dir / ("mp" + threads + ".png");
          run_result mp = run_program(OMBRETTE_MP_BIN, {mode, colors}, dir.path, dir / input, env, mp_out);
          ASSERT_EQ(0, mp.status) << mp.err;
          EXPECT_EQ(want, read_file(mp_out)) << "OMP_NUM_THREADS=" << threads;
        }
      }
}

TEST(Programs, DiffusionRepeatsUnderAFixedClockAndOrderedAlwaysRepeats) {
  temp_dir dir;
  make_photo(dir, "photo.png", 120, 90);
  const std::vector<std::string> clock = {std::string("LD_PRELOAD=") + FIXED_CLOCK_LIB};
  // Returns the bytes rather than the path, because the next run writes to the same o.png.
  auto run = [&](const std::vector<std::string> &args, const std::vector<std::string> &env) {
    run_result r = run_program(OMBRETTE_BIN, args, dir.path, dir / "photo.png", env, dir / "o.png");
    EXPECT_EQ(0, r.status) << r.err;
    return read_file(dir / "o.png");
  };
  // No clock library is loaded here: ordered dithering must repeat without one.
  EXPECT_EQ(run({"-ordered", "64"}, {}), run({"-ordered", "64"}, {}));
  EXPECT_EQ(run({"64"}, clock), run({"64"}, clock));
  std::vector<std::string> other = clock;
  other.push_back("OMBRETTE_TEST_TIME=1700000001");
  // A different time has to change the result. Otherwise the equality above would also hold if
  // diffusion ignored the clock.
  EXPECT_NE(run({"64"}, clock), run({"64"}, other));
}

}  // namespace
