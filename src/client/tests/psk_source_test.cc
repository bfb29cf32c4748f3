// The rules of PSK files and of the PSK environment variable.

#include "client/psk_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <sstream>

#include "client/exit_status.h"
#include "support/temp_dir.h"

namespace brimvale::knock {
namespace {

// Views the string's bytes as uint8_t without copying; the span points into text, so the string
// must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Rebuilds each Secret as a string of exactly size() bytes, so embedded NUL and CR bytes take part
// in the comparison.
std::vector<std::string> texts(const PskList& psks) {
  std::vector<std::string> result;
  for (const Secret& psk : psks) {
    result.emplace_back(reinterpret_cast<const char*>(psk.bytes().data()), psk.size());
  }
  return result;
}

// One split_psk_lines case. The name becomes the test's suffix through the lambda at the end of
// INSTANTIATE_TEST_SUITE_P.
struct SplitCase {
  std::string name;
  std::string text;
  std::vector<std::string> psks;  // empty: an error is expected
  std::string error;
};

class KnockPskLines : public ::testing::TestWithParam<SplitCase> {};

TEST_P(KnockPskLines, SplitsOrRefuses) {
  const SplitCase& c = GetParam();
  // The label given here heads every error text, as in "PSK file 'f' holds no PSK".
  auto psks = split_psk_lines(bytes_of(c.text), "PSK file 'f'");
  if (c.psks.empty()) {
    ASSERT_FALSE(psks) << "accepted: " << fmt::format("{}", fmt::join(texts(*psks), "|"));
    EXPECT_EQ(psks.error().display(), c.error);
    // Every malformed PSK text exits with status 1.
    EXPECT_EQ(exit_status(psks.error()), 1);
  } else {
    ASSERT_TRUE(psks) << psks.error().display();
    EXPECT_EQ(texts(*psks), c.psks);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, KnockPskLines,
    ::testing::Values(
        SplitCase{"OneLine", "secret\n", {"secret"}, ""},
        SplitCase{"NoFinalLineFeed", "secret", {"secret"}, ""},
        SplitCase{"SeveralInOrder", "one\ntwo\nthree\n", {"one", "two", "three"}, ""},
        SplitCase{"BytesKeptExactly",
                  " padded \n\ttab\nq\"uote\\\nna\xc3\xafve\n",
                  {" padded ", "\ttab", "q\"uote\\", "na\xc3\xafve"},
                  ""},
        SplitCase{"InnerCarriageReturnIsAByte", "a\rb\n", {"a\rb"}, ""},
        SplitCase{"NulIsAByte", std::string("a\0b\n", 4), {std::string("a\0b", 3)}, ""},
        SplitCase{"EmptyFile", "", {}, "PSK file 'f' holds no PSK"},
        SplitCase{"OnlyALineFeed", "\n", {}, "PSK file 'f': line 1 is empty (an empty PSK is not allowed)"},
        SplitCase{"EmptyLineInside", "one\n\nthree\n", {},
                  "PSK file 'f': line 2 is empty (an empty PSK is not allowed)"},
        SplitCase{"TrailingBlankLine", "one\n\n", {},
                  "PSK file 'f': line 2 is empty (an empty PSK is not allowed)"},
        SplitCase{"Crlf", "one\r\ntwo\r\n", {},
                  "PSK file 'f': line 1 ends with a carriage return (CRLF line endings are not "
                  "accepted; convert the file to LF line endings)"},
        SplitCase{"CrlfOnLaterLine", "one\ntwo\r\n", {},
                  "PSK file 'f': line 2 ends with a carriage return (CRLF line endings are not "
                  "accepted; convert the file to LF line endings)"},
        SplitCase{"CrWithoutLineFeedAtEnd", "one\r", {},
                  "PSK file 'f': line 1 ends with a carriage return (CRLF line endings are not "
                  "accepted; convert the file to LF line endings)"}),
    [](const auto& info) { return info.param.name; });

// Writes each file under a fresh name (psks-0, psks-1, ...) in one temporary folder, so the cases
// of one test never overwrite each other.
class KnockPskFile : public ::testing::Test {
 protected:
  std::string write(const std::string& content, mode_t mode) {
    return dir_.write(fmt::format("psks-{}", files_++), content, mode).string();
  }

  testing::TempDir dir_;
  int files_ = 0;
};

TEST_F(KnockPskFile, WarnsWhenGroupOrOthersCanRead) {
  struct Case {
    mode_t mode;
    bool warns;
  };
  // Only the read bits for group (040) or others (004) warn. 0620, where the group may only write,
  // stays quiet, while 0640 and 0604 warn. The PSK is still read in every case.
  for (Case c : {Case{0600, false}, Case{0400, false}, Case{0620, false}, Case{0640, true},
                 Case{0604, true}, Case{0644, true}}) {
    SCOPED_TRACE(fmt::format("{:04o}", c.mode));
    std::string path = write("secret\n", c.mode);
    std::ostringstream warnings;
    auto psks = read_psk_file(path, warnings);
    ASSERT_TRUE(psks) << psks.error().display();
    EXPECT_EQ(texts(*psks), std::vector<std::string>{"secret"});
    if (c.warns) {
      // The warning shows the mode in four octal digits, such as 0644, and ends with a line feed.
      EXPECT_EQ(warnings.str(),
                fmt::format("brimvale-knock: warning: PSK file '{}' is readable by group or "
                            "others (mode {:04o}); restrict it with chmod 600\n",
                            path, c.mode));
    } else {
      EXPECT_EQ(warnings.str(), "");
    }
  }
}

TEST_F(KnockPskFile, RefusesWhatIsNotAUsableFile) {
  std::ostringstream warnings;
  // A missing file reports the OS message with its error number, while a directory gets its own
  // text.
  auto missing = read_psk_file((dir_.path() / "missing").string(), warnings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            fmt::format("cannot open PSK file '{}': No such file or directory (os error 2)",
                        (dir_.path() / "missing").string()));

  auto directory = read_psk_file(dir_.path().string(), warnings);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display(), fmt::format("PSK file '{}' is a directory", dir_.path().string()));

  auto empty = read_psk_file(write("", 0600), warnings);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().display().ends_with("' holds no PSK")) << empty.error().display();

  // One byte more than kMaxPskFileSize is refused; the message states the limit as 1048576 bytes.
  auto huge = read_psk_file(write(std::string(kMaxPskFileSize + 1, 'k'), 0600), warnings);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().display().find("is larger than 1048576 bytes"), std::string::npos)
      << huge.error().display();
}

// 2000 lines of 17 bytes each (16 characters and an LF) make 34000 bytes. Every line must come
// back whole and in order.
TEST_F(KnockPskFile, ReadsFilesLargerThanOneReadBuffer) {
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    expected.push_back(fmt::format("psk-number-{:05}", i));
    content += expected.back() + "\n";
  }
  std::ostringstream warnings;
  auto psks = read_psk_file(write(content, 0600), warnings);
  ASSERT_TRUE(psks) << psks.error().display();
  EXPECT_EQ(texts(*psks), expected);
}

// Unlike a file line, the variable's value is taken whole, with its leading space and trailing LF.
// The variable is gone from the environment after the read.
TEST(KnockPskEnv, TakesTheWholeValueAndRemovesIt) {
  ::setenv("BRIMVALE_KNOCK_TEST_ENV", " two words\n", 1);
  auto psks = read_psk_env("BRIMVALE_KNOCK_TEST_ENV");
  ASSERT_TRUE(psks) << psks.error().display();
  EXPECT_EQ(texts(*psks), std::vector<std::string>{" two words\n"});
  EXPECT_EQ(std::getenv("BRIMVALE_KNOCK_TEST_ENV"), nullptr);

  ::setenv("BRIMVALE_KNOCK_TEST_ENV", "", 1);
  auto empty = read_psk_env("BRIMVALE_KNOCK_TEST_ENV");
  ASSERT_FALSE(empty);
  // An empty value is refused with a text that names both the variable and --psk-env.
  EXPECT_EQ(empty.error().display(),
            "environment variable BRIMVALE_KNOCK_TEST_ENV (--psk-env) is empty (an empty PSK is "
            "not allowed)");
  ::unsetenv("BRIMVALE_KNOCK_TEST_ENV");
}

}  // namespace
}  // namespace brimvale::knock
