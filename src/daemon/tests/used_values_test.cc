/*
 * Exercises write_used_values and read_used_values, which store "port value expires_at" lines
 * under a versioned header line. Writing goes through a temporary file beside the target and a
 * rename, gives mode 0600 whatever the umask, and creates only a missing last directory, at 0700.
 * Reading drops entries whose expiry is not after now and returns no value for a missing file. It
 * refuses malformed lines (naming file and line), symbolic links, non-regular files, files over
 * kUsedValuesMaxBytes, and files that another user or the group could write. Each test works in
 * its own TempDir.
 */
#include "daemon/used_values.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace brimvale {
namespace {

using testing::TempDir;

// A fixed clock: entries at kNow or earlier are expired, so kNow + 1 is the first expiry that
// survives a read.
constexpr std::uint64_t kNow = 1'700'000'000;

TEST(UsedValuesTest, WhatIsWrittenIsReadBackWithoutTheExpired) {
  struct Case {
    const char* name;
    std::vector<UsedValue> written;
    std::vector<UsedValue> read;
  };
  // "extremes" covers the smallest and largest port, value and expiry. In the third case kNow,
  // kNow - 1 and 0 are not after kNow and are dropped; the survivors keep their written order
  // rather than being sorted.
  const Case cases[] = {
      {"none", {}, {}},
      {"extremes",
       {{1, 0, kNow + 1}, {65535, 4294967295u, 18446744073709551615u}},
       {{1, 0, kNow + 1}, {65535, 4294967295u, 18446744073709551615u}}},
      {"expired and expiring now are dropped, order kept",
       {{22, 7, kNow + 40}, {22, 8, kNow}, {443, 9, kNow - 1}, {22, 10, kNow + 1}, {443, 11, 0}},
       {{22, 7, kNow + 40}, {22, 10, kNow + 1}}},
  };
  TempDir dir;
  const std::string path = (dir.path() / "used-values").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes over the same path, so each read sees only that case's content.
    ASSERT_TRUE(write_used_values(path, c.written));
    auto read = read_used_values(path, kNow);
    ASSERT_TRUE(read) << read.error().display();
    // The outer result is the read's success; the inner optional is empty only when there is no
    // file, which here there is.
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, c.read);
  }
}

TEST(UsedValuesTest, TheFileIsTextWithAHeaderAndMode0600) {
  TempDir dir;
  const std::string path = (dir.path() / "used-values").string();
  const mode_t old_umask = umask(0);  // the mode must not depend on the umask
  const std::vector<UsedValue> values = {{22, 3735928559u, kNow + 40}, {2222, 1, kNow + 5}};
  auto written = write_used_values(path, values);
  // Restored before any assertion, since a failing ASSERT returns and would otherwise leave umask
  // 0 for the tests that follow.
  umask(old_umask);
  ASSERT_TRUE(written) << written.error().display();

  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Lines appear in the order given, with the expiry written as absolute seconds: kNow + 40 is
  // 1700000040.
  EXPECT_EQ(text, "brimvale-nftables used-values 1\n22 3735928559 1700000040\n2222 1 1700000005\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the file: no temporary left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(UsedValuesTest, ReplacingKeepsNoTrailOfTheOldContent) {
  TempDir dir;
  // A larger file already sits at the path. If the new text were written into it without
  // truncation, x's would follow the new lines and the read below would fail.
  const std::string path = dir.write("used-values", std::string(4096, 'x'));
  const std::vector<UsedValue> values = {{22, 1, kNow + 1}};
  ASSERT_TRUE(write_used_values(path, values));
  auto read = read_used_values(path, kNow);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(**read, values);
}

TEST(UsedValuesTest, AMissingFileIsNotAnError) {
  TempDir dir;
  auto read = read_used_values((dir.path() / "absent").string(), kNow);
  ASSERT_TRUE(read) << read.error().display();
  // A missing file is a success with no value, which is not the same as a file holding an empty
  // list.
  EXPECT_FALSE(read->has_value());
}

TEST(UsedValuesTest, AMalformedFileIsRefusedWithItsLine) {
  struct Case {
    const char* content;
    const char* error;  // after "{path} "
  };
  const Case cases[] = {
      {"", "line 1: expected \"brimvale-nftables used-values 1\", the file is empty"},
      {"brimvale-nftables used-values 2\n22 1 1800000000\n",
       "line 1: expected \"brimvale-nftables used-values 1\", found \"brimvale-nftables used-values 2\""},
      {"22 1 1800000000\n",
       "line 1: expected \"brimvale-nftables used-values 1\", found \"22 1 1800000000\""},
      {"brimvale-nftables used-values 1", "line 1: the last line has no line feed (cut short?)"},
      {"brimvale-nftables used-values 1\n22 1 1800000000",
       "line 2: the last line has no line feed (cut short?)"},
      {"brimvale-nftables used-values 1\n65536 1 1800000000\n",
       "line 2: port is not a number from 1 to 65535, found \"65536 1 1800000000\""},
      {"brimvale-nftables used-values 1\n0 1 1800000000\n",
       "line 2: port is not a number from 1 to 65535, found \"0 1 1800000000\""},
      {"brimvale-nftables used-values 1\n22 1 1800000000\n22 4294967296 1800000000\n",
       "line 3: value is not a number from 0 to 4294967295, found \"22 4294967296 1800000000\""},
      {"brimvale-nftables used-values 1\n22 -1 1800000000\n",
       "line 2: value is not a number from 0 to 4294967295, found \"22 -1 1800000000\""},
      {"brimvale-nftables used-values 1\n22 +1 1800000000\n",
       "line 2: value is not a number from 0 to 4294967295, found \"22 +1 1800000000\""},
      {"brimvale-nftables used-values 1\n22 1 18446744073709551616\n",
       "line 2: expiry is not a number of seconds, found \"22 1 18446744073709551616\""},
      {"brimvale-nftables used-values 1\n22 1 0x10\n",
       "line 2: expiry is not a number of seconds, found \"22 1 0x10\""},
      {"brimvale-nftables used-values 1\n22 1\n",
       "line 2: expected \"{port} {value} {expires_at}\" with one blank between, found \"22 1\""},
      {"brimvale-nftables used-values 1\n22 1 1800000000 9\n",
       "line 2: expected \"{port} {value} {expires_at}\" with one blank between, found "
       "\"22 1 1800000000 9\""},
      {"brimvale-nftables used-values 1\n22  1 1800000000\n",
       "line 2: expected \"{port} {value} {expires_at}\" with one blank between, found "
       "\"22  1 1800000000\""},
      {"brimvale-nftables used-values 1\n 22 1 1800000000\n",
       "line 2: expected \"{port} {value} {expires_at}\" with one blank between, found "
       "\" 22 1 1800000000\""},
      {"brimvale-nftables used-values 1\nx 1 1800000000\n",
       "line 2: port is not a number from 1 to 65535, found \"x 1 1800000000\""},
      {"brimvale-nftables used-values 1\n\n",
       "line 2: expected \"{port} {value} {expires_at}\" with one blank between, found \"\""},
      {"brimvale-nftables used-values 1\n22 1 1800000000\r\n",
       "line 2: expiry is not a number of seconds, found \"22 1 1800000000\\r\""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = dir.write("used-values", c.content);
    auto read = read_used_values(path, kNow);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), path + " " + c.error);
  }
}

TEST(UsedValuesTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  TempDir dir;
  const std::string valid = dir.write(
      "valid", "brimvale-nftables used-values 1\n22 1 1800000000\n");
  const std::string link = (dir.path() / "link").string();
  ASSERT_EQ(symlink(valid.c_str(), link.c_str()), 0);
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = (dir.path() / "directory").string();
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  // Valid lines are added until the size exceeds kUsedValuesMaxBytes, so the size check is the
  // only cause of refusal.
  std::string big = "brimvale-nftables used-values 1\n";
  while (big.size() <= kUsedValuesMaxBytes) big += "22 1 1800000000\n";
  const std::string large = dir.write("large", big);

  struct Case {
    std::string path;
    std::string error;
  };
  // The link is refused because it is opened without following links and the open fails with
  // ELOOP. The FIFO and the directory open but fail the regular-file check.
  const Case cases[] = {
      {link, "Refusing '" + link + "': it is a symbolic link, not a regular file"},
      {fifo, "Refusing '" + fifo + "': not a regular file"},  // and no wait for a writer
      {directory, "Refusing '" + directory + "': not a regular file"},
      {large, "Refusing '" + large + "': " + std::to_string(big.size()) +
                  " bytes, more than the 1048576 allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = read_used_values(c.path, kNow);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), c.error);
  }
  // Writing over a symbolic link replaces the link, never its target.
  ASSERT_TRUE(write_used_values(link, std::vector<UsedValue>{}));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  // The target still holds its one entry, so the rename replaced the link itself.
  auto target = read_used_values(valid, kNow);
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_EQ(target->value().size(), 1u);
}

// Whoever may write the file decides which values stay refused: only a
// file of root's (or the daemon's own user's) that nobody else can write
// is read. Runs as root, which may give a file away.
TEST(UsedValuesTest, OnlyAFileNobodyElseCanWriteIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  const std::string text = "brimvale-nftables used-values 1\n22 1 1800000000\n";
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::string error;  // empty: read
  };
  constexpr uid_t kNobody = 65534;
  // Only the group and other write bits count, so 0644 and 0444 are read while 0620 and 0602 are
  // refused. Ownership is checked before the mode, which is why nobody_0666 reports its owner.
  const Case cases[] = {
      {"root_0600", 0600, 0, ""},
      {"root_0644", 0644, 0, ""},
      {"root_0444", 0444, 0, ""},
      {"root_0666", 0666, 0, "writable by its group or by others (mode 0666)"},
      {"root_0620", 0620, 0, "writable by its group or by others (mode 0620)"},
      {"root_0602", 0602, 0, "writable by its group or by others (mode 0602)"},
      {"nobody_0600", 0600, kNobody, "owned by uid 65534, not by root"},
      {"nobody_0666", 0666, kNobody, "owned by uid 65534, not by root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, text);
    // Group 0 keeps the group the same across cases, so only owner and mode vary.
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    auto read = read_used_values(path, kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(read->value().size(), 1u);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), "Refusing '" + path + "': " + c.error);
    }
  }
}

TEST(UsedValuesTest, AMissingDirectoryIsCreatedPrivateWhateverTheUmask) {
  TempDir dir;
  const std::filesystem::path directory = dir.path() / "brimvale-nftables";
  const std::string path = (directory / "used-values").string();
  const std::vector<UsedValue> values = {{22, 1, kNow + 1}};
  // This umask would leave the owner unable to write into the directory.
  const mode_t old_umask = umask(0277);
  auto written = write_used_values(path, values);
  umask(old_umask);
  ASSERT_TRUE(written) << written.error().display();

  struct stat st {};
  ASSERT_EQ(stat(directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0700 despite the umask of 0277, which would have left 0500; the file likewise ends up 0600.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto read = read_used_values(path, kNow);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(**read, values);
}

TEST(UsedValuesTest, ADirectoryThatCannotBeMadeFailsAndLeavesNothing) {
  TempDir dir;
  const std::string file = dir.write("a-file", "");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string grandchild = (dir.path() / "missing" / "dir" / "used-values").string();
  const std::string under_file = file + "/used-values";
  // For grandchild, mkdir of the last component fails with ENOENT because its parent is missing
  // too. For under_file, the temporary cannot be made because a path component is a regular file.
  // That error is ENOTDIR rather than ENOENT, so no directory is attempted.
  const Case cases[] = {
      // Only the last component is made: a missing parent is a typing error
      // more likely than a place to make.
      {grandchild, "Unable to create the directory '" + (dir.path() / "missing" / "dir").string() +
                       "': No such file or directory (os error 2)"},
      {under_file,
       "Unable to create a temporary file beside '" + under_file + "': Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto written = write_used_values(c.path, std::vector<UsedValue>{{22, 1, kNow + 1}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), Error::Kind::Runtime);
    EXPECT_EQ(written.error().display(), c.error);
  }
  // The missing parent was not created along the way.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  // Nothing but the file the test made.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace brimvale
