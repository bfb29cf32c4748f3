/*
 * Checks command text for NUL bytes before it reaches libnftables, and turns the library's integer
 * result and two buffers into either the text or an Error. find_utf8_error walks bytes as UTF-8
 * and reports the first bad sequence. command_result runs it on the buffer that matches the
 * outcome, so text that is not UTF-8 becomes a UTF-8 error whether the command succeeded or
 * failed.
 */
#include "firewall/command_result.h"

#include <cstddef>

#include "base/logging.h"

namespace brimvale::nft {

namespace {

// A continuation byte has the bit pattern 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::optional<Utf8Source> find_utf8_error(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    // Allowed range of the second byte; the others are plain continuations.
    // The narrowed ranges exclude overlong forms, surrogates and values above
    // U+10FFFF.
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      if (first == 0xE0) lo = 0xA0;
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    } else {
      // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence, so the fault is this one byte.
      return Utf8Source{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // The input ends inside a sequence, so no length is given: "\xE2\x82" at the end gives {0,
      // nullopt}.
      if (i + k >= n) return Utf8Source{i, std::nullopt};
      const unsigned char c = at(i + k);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : is_continuation(c);
      // The length counts the lead byte: "\xE0\x80" fails at k = 1 because 0x80 is below lo =
      // 0xA0, giving {i, 1}.
      if (!ok) return Utf8Source{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::expected<void, Error> check_command_text(std::string_view cmd) {
  const std::size_t nul = cmd.find('\0');
  if (nul == std::string_view::npos) return {};
  return std::unexpected(Error::nul_error(NulSource{nul, std::string(cmd)}, std::string(cmd)));
}

std::expected<std::string, Error> command_result(std::string_view cmd, int result,
                                                 const char* output, const char* error) {
  using log::kNftablesTarget;
  // On success a warning left in the error buffer is deliberately dropped;
  // on failure the output buffer is.
  const char* buffer = result == 0 ? output : error;
  // A null buffer is not an error by itself: success gives an empty string, and failure an error
  // with a fixed text.
  if (buffer == nullptr) {
    if (result == 0) {
      BV_DEBUG(kNftablesTarget, "Command gave no output");
      return std::string();
    }
    BV_DEBUG(kNftablesTarget, "Command errored with no output");
    return std::unexpected(Error::nftables("Unspecified error"));
  }
  std::string text(buffer);
  if (auto bad = find_utf8_error(text)) {
    return std::unexpected(Error::utf8_error(*bad, std::string(cmd)));
  }
  if (result == 0) {
    BV_DEBUG(kNftablesTarget, "Command gave output: {}", text);
    return text;
  }
  BV_DEBUG(kNftablesTarget, "Command errored with output: {}", text);
  return std::unexpected(Error::nftables(std::move(text)));
}

}  // namespace brimvale::nft
