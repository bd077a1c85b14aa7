// SPDX-License-Identifier: BSD-2-Clause
// The key file: 16 raw bytes, every byte value allowed; and checkfile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit.h"

namespace {

// Each case's file starts with the same 16 bytes; the longer one shows that bytes after the
// sixteenth are ignored.
TEST(KeyFile, ReadsTheFirstSixteenBytesWhole) {
  tk::TempDir dir;
  // The length argument keeps all 16 bytes, embedded zero, CR, LF and 0xff included, which a plain
  // C string would cut at the first zero.
  const std::string raw = std::string("\x00\r\n\xff" "abc\x00\r\ndefghi", 16);
  const struct {
    const char *name;
    std::string content;
  } cases[] = {{"sixteen", raw}, {"hundred", raw + std::string(84, 'z')}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name, c.content);
    // readkey runs in a child process; its exit code and anything it prints come back in the
    // Outcome.
    tk::Outcome o = tk::in_child([&] {
      char *k = readkey(path.c_str());
      if (!k) return 2;
      // memcmp rather than strcmp because the key holds zeros; k[16] must be the terminator, so
      // the buffer is 17 bytes.
      int ok = memcmp(k, raw.data(), 16) == 0 && k[16] == 0;
      free(k);
      return ok ? 0 : 3;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
  }
}

TEST(KeyFile, FailuresAreReportedWithTheirReason) {
  // readkey's own line, then what C_keyfault gives for the line after the
  // fatal one: the size found, or the system's text.
  tk::TempDir dir;
  const std::string READ = "Error: Error reading key file.\n\n";
  const struct {
    std::string path;
    std::string expected;
    std::string reason;
  } cases[] = {
      {dir.file("fifteen", std::string(15, 'k')), READ, "15 bytes long, a key needs 16"},
      {dir.file("empty", ""), READ, "0 bytes long, a key needs 16"},
      {dir.path(), READ, "Is a directory"},
      {dir.path() + "/missing", "Error: Couldn't open keyfile, " + dir.path() + "/missing.\n\n",
       "No such file or directory"},
      {dir.path() + "/fifteen/below", "Error: Couldn't open keyfile, " + dir.path() +
       "/fifteen/below.\n\n", "Not a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    tk::Outcome o = tk::in_child([&] {
      if (readkey(c.path.c_str())) return 1;
      // The reason is printed only after readkey has failed, so it describes that failure.
      printf("%s\n", C_keyfault());
      return 0;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.expected + c.reason + "\n");
  }
  // A success leaves no reason behind.
  std::string good = dir.file("good", "0123456789abcdef");
  // After a success C_keyfault gives an empty string, printed here between brackets.
  tk::Outcome o = tk::in_child([&] {
    char *k = readkey(good.c_str());
    printf("[%s]\n", C_keyfault());
    free(k);
    return 0;
  });
  EXPECT_EQ(o.out, "[]\n");
}

TEST(KeyFile, CheckfileWantsAFileOthersCannotWrite) {
  tk::TempDir dir;
  const struct {
    mode_t mode;
    int expected;
  } cases[] = {{0600, 1}, {0644, 1}, {0400, 1}, {0664, -1}, {0602, -1}, {0622, -1}};
  for (const auto &c : cases) {
    std::string path = dir.file("k" + std::to_string(c.mode), "0123456789abcdef");
    chmod(path.c_str(), c.mode);
    EXPECT_EQ(checkfile(path.c_str()), c.expected) << std::oct << c.mode;
  }
  // A directory or a missing path is also rejected.
  EXPECT_EQ(checkfile(dir.path().c_str()), -1);
  EXPECT_EQ(checkfile((dir.path() + "/none").c_str()), -1);
}

}  // namespace
