// Small helpers shared by the unit tests: PSK bytes, capturing a file
// descriptor, reading the logger's lines; with the log capture and the
// temporary directory, which most of them use as well.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brimvale::testing {

/// Whether this build's daemon and libraries run under AddressSanitizer: the
/// daemon built with it keeps shadow memory and a quarantine, so figures of
/// its resident set say nothing, and its heavy work runs several times slower.
#if defined(BRIMVALE_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

/// The bytes of a text, as KnockKey::create takes a PSK.
inline std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The C strings of args, for a function that takes argc and argv; args
/// must outlive the result.
std::vector<const char*> c_argv(const std::vector<std::string>& args);

/// Sends everything written to fd (1 or 2) into a temporary file until
/// finish() or destruction, and hands back what was written.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture();

  std::string finish();

 private:
  void restore();

  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

/// When line begins with an RFC 3339 timestamp as the logger writes it
/// (fraction of 0, 3, 6 or 9 digits, offset +HH:MM) and a blank, the rest
/// of the line; otherwise nullopt.
std::optional<std::string> strip_timestamp(std::string_view line);

/// The lines of text (split at line feeds, the last one ended by one).
std::vector<std::string> split_lines(const std::string& text);

/// The whole number after the first `"key": ` in a JSON text (as
/// `status --json` writes it); nullopt when there is none.
std::optional<std::uint64_t> json_number(std::string_view json, std::string_view key);

/// Sets an environment variable (or unsets it, for nullptr) until the object
/// goes, then restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace brimvale::testing
