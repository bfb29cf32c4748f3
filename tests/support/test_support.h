// Helpers shared by the daemon core's tests: capturing a file descriptor,
// capturing log records, temporary files.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"

namespace brimvale::testing {

/// The bytes of a text, as KnockKey::create takes a PSK.
inline std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Sends everything written to fd (1 or 2) into a temporary file until
/// finish() or destruction, and hands back what was written.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/brimvale-capture-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() { restore(); }

  std::string finish() {
    restore();
    std::string text;
    char buf[4096];
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

/// One log record as the logger received it.
struct Record {
  log::Level level;
  std::string target;
  std::string message;
};

/// Collects log records for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(bool debug = true) {
    log::set_sink_for_testing(
        [this](log::Level level, std::string_view target, std::string_view message) {
          records_.push_back(Record{level, std::string(target), std::string(message)});
        },
        debug);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { log::set_sink_for_testing({}); }

  const std::vector<Record>& records() const { return records_; }

  /// The messages at level or more severe, in order.
  std::vector<std::string> messages(log::Level at_most = log::Level::Info) const {
    std::vector<std::string> out;
    for (const Record& r : records_) {
      if (static_cast<int>(r.level) <= static_cast<int>(at_most)) out.push_back(r.message);
    }
    return out;
  }

  void clear() { records_.clear(); }

 private:
  std::vector<Record> records_;
};

/// When line begins with an RFC 3339 timestamp as the logger writes it
/// (fraction of 0, 3, 6 or 9 digits, offset +HH:MM) and a blank, the rest
/// of the line; otherwise nullopt.
inline std::optional<std::string> strip_timestamp(std::string_view line) {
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
    if (n != 3 && n != 6 && n != 9) return std::nullopt;
    at += 1 + n;
  }
  if (!((is(at, '+') || is(at, '-')) && digits(at + 1, 2) && is(at + 3, ':') &&
        digits(at + 4, 2) && is(at + 6, ' '))) {
    return std::nullopt;
  }
  return std::string(line.substr(at + 7));
}

/// The lines of text (split at line feeds, the last one ended by one).
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

/// Sets an environment variable (or unsets it, for nullptr) until the object
/// goes, then restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

/// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/brimvale-test-XXXXXX";
    path_ = mkdtemp(path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  /// Writes a file below the directory and returns its path.
  std::string write(const std::string& name, std::string_view content) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace brimvale::testing
