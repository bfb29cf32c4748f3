/*
 * Loads the client's PSKs from a file or from one environment variable, and splits a file's text
 * into one PSK per line. A file is read under a size cap into WipedBuffer, which wipes each block
 * it frees, and the text is then passed to split_psk_lines. FileCloser closes the descriptor on
 * every return. The environment value is wiped in place and the variable removed once the PSK has
 * been taken from it.
 */
#include "client/psk_source.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "base/error.h"

namespace brimvale::knock {

namespace {

// A growable read buffer that wipes every block it lets go of, so that
// reallocation leaves no copy of the file behind in freed memory.
class WipedBuffer {
 public:
  WipedBuffer() : data_(new std::uint8_t[4096]), capacity_(4096) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() {
    // The whole capacity is wiped, not only the bytes counted in size.
    OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
  }

  std::uint8_t* tail() { return data_ + size_; }
  std::size_t room() const { return capacity_ - size_; }
  void grow_by(std::size_t n) { size_ += n; }
  std::span<const std::uint8_t> contents() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

  void reserve_more() {
    std::size_t bigger = capacity_ * 2;
    auto* fresh = new std::uint8_t[bigger];
    // The wipe comes after the copy, since it overwrites the source.
    std::memcpy(fresh, data_, size_);
    OPENSSL_cleanse(data_, capacity_);
    delete[] data_;
    data_ = fresh;
    capacity_ = bigger;
  }

 private:
  std::uint8_t* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::expected<PskList, Error> split_psk_lines(std::span<const std::uint8_t> text,
                                                  const std::string& source) {
  // Without this check an empty text would yield an empty list, because the loop never runs.
  if (text.empty()) {
    return std::unexpected(Error::runtime(fmt::format("{} holds no PSK", source)));
  }
  PskList psks;
  std::size_t line_start = 0;
  std::size_t line_number = 1;
  while (line_start < text.size()) {
    std::size_t end = line_start;
    while (end < text.size() && text[end] != '\n') ++end;
    auto line = text.subspan(line_start, end - line_start);
    if (line.empty()) {
      return std::unexpected(Error::runtime(
          fmt::format("{}: line {} is empty (an empty PSK is not allowed)", source, line_number)));
    }
    // Only a carriage return at the end of a line is refused; one elsewhere stays part of the PSK.
    if (line.back() == '\r') {
      return std::unexpected(Error::runtime(fmt::format(
          "{}: line {} ends with a carriage return (CRLF line endings are not accepted; "
          "convert the file to LF line endings)",
          source, line_number)));
    }
    psks.emplace_back(line);
    line_start = end + 1;
    ++line_number;
  }
  return psks;
}

std::expected<PskList, Error> read_psk_file(const std::string& path,
                                                std::ostream& warnings) {
  std::string source = fmt::format("PSK file '{}'", path);
  // O_CLOEXEC keeps the PSK file's descriptor out of any program this process executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error::runtime(
        fmt::format("cannot open {}: {}", source, Error::last_os().display())));
  }
  FileCloser closer(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(Error::runtime(
        fmt::format("cannot examine {}: {}", source, Error::last_os().display())));
  }
  // A directory is refused with a message of its own before any read.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(Error::runtime(fmt::format("{} is a directory", source)));
  }
  // This is only a warning: mode 0644 warns and 0600 does not. The mode shown keeps the permission
  // and special bits.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    warnings << fmt::format(
        "brimvale-knock: warning: {} is readable by group or others (mode {:04o}); "
        "restrict it with chmod 600\n",
        source, st.st_mode & 07777);
  }

  WipedBuffer buffer;
  for (;;) {
    if (buffer.room() == 0) {
      // The cap is checked only when the buffer is full, so reading stops once more than
      // kMaxPskFileSize bytes have arrived. The buffer can grow to twice the cap first.
      if (buffer.size() > kMaxPskFileSize) break;
      buffer.reserve_more();
    }
    ssize_t n = ::read(fd, buffer.tail(), buffer.room());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::runtime(
          fmt::format("cannot read {}: {}", source, Error::last_os().display())));
    }
    if (n == 0) break;
    buffer.grow_by(static_cast<std::size_t>(n));
  }
  // A file of exactly kMaxPskFileSize bytes passes; one more byte fails here.
  if (buffer.size() > kMaxPskFileSize) {
    return std::unexpected(Error::runtime(
        fmt::format("{} is larger than {} bytes; is it really a PSK file?", source,
                    kMaxPskFileSize)));
  }
  return split_psk_lines(buffer.contents(), source);
}

std::expected<PskList, Error> read_psk_env(const std::string& name) {
  char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::unexpected(Error::runtime(
        fmt::format("environment variable {} (--psk-env) is not set", name)));
  }
  std::size_t length = std::strlen(value);
  if (length == 0) {
    return std::unexpected(Error::runtime(fmt::format(
        "environment variable {} (--psk-env) is empty (an empty PSK is not allowed)", name)));
  }
  PskList psks;
  // The list entry is built from the variable's own bytes, which is why it comes before they are
  // wiped in place below.
  psks.emplace_back(std::span(reinterpret_cast<const std::uint8_t*>(value), length));
  OPENSSL_cleanse(value, length);
  ::unsetenv(name.c_str());
  return psks;
}

}  // namespace brimvale::knock
