/*
 * Helpers that work on plain strings and on process state. FdCapture swaps a descriptor for an
 * unlinked temporary file with dup and dup2, then swaps it back; ScopedEnv saves and restores one
 * environment variable; the text helpers scan strings by hand.
 */
#include "support/test_support.h"

#include <cstdlib>

#include <fmt/format.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "support/errno_text.h"

namespace brimvale::testing {

std::string errno_text(std::string_view what, int code) {
  return fmt::format("{}: {}", what, Error::os(code).display());
}

std::optional<std::uint64_t> json_number(std::string_view json, std::string_view key) {
  // Exactly one blank after the colon, as status --json writes it, so "n":5 is not found.
  const std::string needle = fmt::format("\"{}\": ", key);
  const std::size_t at = json.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + needle.size();
  // A quote or minus sign here gives nullopt; `"count": 42,` gives 42.
  if (pos >= json.size() || json[pos] < '0' || json[pos] > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (; pos < json.size() && json[pos] >= '0' && json[pos] <= '9'; ++pos) {
    value = value * 10 + static_cast<std::uint64_t>(json[pos] - '0');
  }
  return value;
}

std::vector<const char*> c_argv(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return argv;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  // Flushes stdio first so text buffered before the capture does not land in the file.
  std::fflush(nullptr);
  char path[] = "/tmp/brimvale-capture-XXXXXX";
  file_ = mkstemp(path);
  // Unlinked at once; the file lives on through file_ until it is closed.
  unlink(path);
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

FdCapture::~FdCapture() {
  restore();
  if (file_ >= 0) close(file_);
}

std::string FdCapture::finish() {
  restore();
  std::string text;
  char buf[4096];
  // Writing left the offset at the end, so it is moved back before reading.
  lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) text.append(buf, n);
  return text;
}

void FdCapture::restore() {
  // saved_ is -1 after the first restore, so finish followed by destruction restores only once.
  if (saved_ < 0) return;
  // Flushes first so output still buffered during the capture goes into the file.
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
}

std::optional<std::string> strip_timestamp(std::string_view line) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > line.size()) return false;
    for (std::size_t i = at; i < at + n; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  };
  auto is = [&](std::size_t at, char c) { return at < line.size() && line[at] == c; };
  // YYYY-MM-DDTHH:MM:SS
  if (!(digits(0, 4) && is(4, '-') && digits(5, 2) && is(7, '-') && digits(8, 2) &&
        is(10, 'T') && digits(11, 2) && is(13, ':') && digits(14, 2) && is(16, ':') &&
        digits(17, 2))) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (is(at, '.')) {
    std::size_t n = 0;
    while (digits(at + 1 + n, 1)) ++n;
    // For ".123", n is 3 and at moves from 19 to 23.
    if (n != 3 && n != 6 && n != 9) return std::nullopt;
    at += 1 + n;
  }
  if (!((is(at, '+') || is(at, '-')) && digits(at + 1, 2) && is(at + 3, ':') &&
        digits(at + 4, 2) && is(at + 6, ' '))) {
    return std::nullopt;
  }
  // at + 7 skips the sign, HH:MM and the blank.
  return std::string(line.substr(at + 7));
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line, and empty text gives
    // none.
    start = end + 1;
  }
  return lines;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Saved before the change so the destructor can put it back; a variable absent now is unset
  // again then.
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace brimvale::testing
