/*
 * Builds Error values through named constructors that each set the kind and only the fields that
 * kind uses, and renders them by switching on the kind, either as display text for people or as a
 * debug form of kind and fields. Kinds that wrap another error keep it behind a shared pointer,
 * and both renderings recurse into it. debug_quote and lossy_utf8 share one decoder that steps
 * through the bytes one UTF-8 sequence at a time, so quoting and path display treat bad bytes the
 * same way.
 */
#include "base/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace brimvale {

namespace {

// The pointer strerror_r returns is copied into the std::string before buf leaves scope, so the
// GNU and XSI behaviours both give a usable result.
std::string os_description(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(code, buf, sizeof buf);
}

// Lists the bytes as decimal numbers, e.g. position 1 with bytes "a\0" gives "NulError(1, [97,
// 0])".
std::string debug_of_nul(const NulSource& nul) {
  std::string bytes;
  for (unsigned char c : nul.bytes) {
    if (!bytes.empty()) bytes += ", ";
    bytes += std::to_string(c);
  }
  return fmt::format("NulError({}, [{}])", nul.position, bytes);
}

// An unknown error_len shows as None, e.g. valid_up_to 4 with error_len 1 gives "Utf8Error {
// valid_up_to: 4, error_len: Some(1) }"; the doubled braces are fmt's escape for literal braces.
std::string debug_of_utf8(const Utf8Source& utf8) {
  std::string len = utf8.error_len ? fmt::format("Some({})", *utf8.error_len) : "None";
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", utf8.valid_up_to, len);
}

}  // namespace

// Only the errno is stored; its description is looked up each time the error is rendered.
Error Error::os(int code) {
  Error e(Kind::Os);
  e.number_ = code;
  return e;
}

Error Error::nftables(std::string msg) {
  Error e(Kind::Nftables);
  e.text_ = std::move(msg);
  return e;
}

Error Error::nul_error(NulSource source, std::string cmd) {
  Error e(Kind::NulError);
  e.text_ = std::move(cmd);
  e.detail_ = std::move(source);
  return e;
}

Error Error::utf8_error(Utf8Source source, std::string cmd) {
  Error e(Kind::Utf8Error);
  e.text_ = std::move(cmd);
  e.detail_ = source;
  return e;
}

// The source moves into a shared_ptr to const, so copies of this Error share one chain instead of
// duplicating it.
Error Error::wrap(Kind kind, std::string text, std::int32_t number, Error source) {
  Error e(kind);
  e.text_ = std::move(text);
  e.number_ = number;
  e.source_ = std::make_shared<const Error>(std::move(source));
  return e;
}

Error Error::config_io(std::string path, Error source) {
  return wrap(Kind::ConfigIO, std::move(path), 0, std::move(source));
}

Error Error::config_parse(std::string path, Error source) {
  return wrap(Kind::ConfigParse, std::move(path), 0, std::move(source));
}

Error Error::config_validation(std::string path, Error source) {
  return wrap(Kind::ConfigValidation, std::move(path), 0, std::move(source));
}

Error Error::init_logging(Error source) {
  return wrap(Kind::InitLogging, {}, 0, std::move(source));
}

Error Error::register_signal(std::int32_t signal, Error source) {
  return wrap(Kind::RegisterSignal, {}, signal, std::move(source));
}

Error Error::caps(Error source) { return wrap(Kind::Caps, {}, 0, std::move(source)); }

Error Error::text(SourceText source) {
  Error e(Kind::Text);
  e.text_ = std::move(source.display);
  e.text2_ = std::move(source.debug);
  return e;
}

Error Error::yaml(std::string where, std::string message, std::optional<TextPosition> position) {
  Error e(Kind::Yaml);
  e.text_ = std::move(where);
  e.text2_ = std::move(message);
  if (position) e.detail_ = *position;
  return e;
}

// A Runtime error wrapping an Os error, so os_code() still finds the errno through the source,
// e.g. call "capset" with EPERM renders "caps error: capset failure: Operation not permitted (os
// error 1)".
Error Error::caps_error(std::string call, int code) {
  return runtime(fmt::format("caps error: {} failure", call), os(code));
}

Error Error::socket(std::string step, int code) {
  return wrap(Kind::Socket, std::move(step), 0, os(code));
}

Error Error::instance_lock(int code) {
  return runtime("unable to take the instance lock", os(code));
}

// Wrapping EADDRINUSE lets os_code() report it while is_already_running() tests the kind.
Error Error::already_running() { return wrap(Kind::AlreadyRunning, {}, 0, os(EADDRINUSE)); }

// tv_nsec counts forward from tv_sec, so tv_sec -2 with tv_nsec 500000000 is 1.5 s before the
// epoch and renders "1.500000000".
Error Error::clock_before_epoch(const timespec& now) {
  // In long double: -INT64_MIN seconds does not fit in the clock's own
  // integer type.
  const long double before = -(static_cast<long double>(now.tv_sec) +
                               static_cast<long double>(now.tv_nsec) / 1e9L);
  char distance[64];
  std::snprintf(distance, sizeof distance, "%.9Lf", before);
  Error e(Kind::Clock);
  e.text_ = distance;
  return e;
}

Error Error::crypto(std::string msg) { return runtime(fmt::format("OpenSSL error: {}", msg)); }

Error Error::state_file(std::string msg) { return runtime(std::move(msg)); }

Error Error::state_file(std::string msg, Error source) {
  return runtime(std::move(msg), std::move(source));
}

Error Error::usage(std::string msg) {
  Error e(Kind::Usage);
  e.text_ = std::move(msg);
  return e;
}

Error Error::runtime(std::string msg) {
  Error e(Kind::Runtime);
  e.text_ = std::move(msg);
  return e;
}

Error Error::runtime(std::string msg, Error source) {
  return wrap(Kind::Runtime, std::move(msg), 0, std::move(source));
}

// Walks the source chain to the first Os error, e.g. ConfigIO wrapping Os(ENOENT) gives ENOENT,
// which makes is_not_found() true.
int Error::os_code() const {
  if (kind_ == Kind::Os) return number_;
  return source_ ? source_->os_code() : 0;
}

// A static empty string lets the accessors return a const reference for kinds that lack the field.
const std::string& Error::field(bool present) const {
  static const std::string kNone;
  return present ? text_ : kNone;
}

std::string Error::display() const {
  // The lambda renders the source only in the kinds that show it, and gives an empty text when
  // there is none.
  const auto source = [this] { return source_ ? source_->display() : std::string(); };
  switch (kind_) {
    case Kind::Nftables:
      return fmt::format("nftables error: {}", text_);
    case Kind::NulError:
      return fmt::format("CString construction error for '{}'", text_);
    case Kind::Utf8Error:
      return fmt::format("UTF-8 error when parsing result of '{}'", text_);
    case Kind::ConfigIO:
      // Paths may hold any bytes, so they pass through lossy_utf8 before they reach the formatted
      // text.
      return fmt::format("Unable to access config at '{}': {}", lossy_utf8(text_), source());
    case Kind::ConfigParse:
      return fmt::format("Unable to parse config at '{}': {}", lossy_utf8(text_), source());
    case Kind::ConfigValidation:
      return fmt::format("Unable to validate config at '{}': {}", lossy_utf8(text_), source());
    case Kind::InitLogging:
      return fmt::format("Unable to init logging: {}", source());
    case Kind::RegisterSignal:
      return fmt::format("Unable to register signal {}: {}", number_, source());
    case Kind::Caps:
      return fmt::format("Unable to drop capabilities: {}", source());
    case Kind::Os:
      return fmt::format("{} (os error {})", os_description(number_), number_);
    case Kind::Text:
      return text_;
    case Kind::Yaml: {
      std::string out = text_.empty() ? text2_ : fmt::format("{}: {}", text_, text2_);
      if (auto* at = std::get_if<TextPosition>(&detail_)) {
        out += fmt::format(" at line {} column {}", at->line, at->column);
      }
      return out;
    }
    case Kind::Socket:
      return fmt::format("{}: {}", text_, source());
    case Kind::AlreadyRunning:
      return "another instance is running in this network namespace";
    case Kind::Clock:
      return fmt::format(
          "Unable to calculate epoch time: the real-time clock reads {} s before the Unix epoch",
          text_);
    case Kind::Usage:
      return text_;
    case Kind::Runtime:
      // Without a source a Runtime error shows its message alone, with no trailing colon.
      return source_ ? fmt::format("{}: {}", text_, source()) : text_;
  }
  // Reached only for a value outside the enumerators.
  return {};
}

std::string Error::debug() const {
  const auto source = [this] { return source_ ? source_->debug() : std::string(); };
  switch (kind_) {
    case Kind::Nftables:
      return fmt::format("Nftables {{ msg: {} }}", debug_quote(text_));
    case Kind::NulError:
      // nul_error is the only constructor of this kind and always stores a NulSource, so the
      // pointer is non-null here; utf8_error likewise stores a Utf8Source.
      return fmt::format("NulError {{ source: {}, cmd: {} }}", debug_of_nul(*nul_source()),
                         debug_quote(text_));
    case Kind::Utf8Error:
      return fmt::format("Utf8Error {{ source: {}, cmd: {} }}", debug_of_utf8(*utf8_source()),
                         debug_quote(text_));
    case Kind::ConfigIO:
      return fmt::format("ConfigIO {{ path: {}, source: {} }}", debug_quote(lossy_utf8(text_)),
                         source());
    case Kind::ConfigParse:
      return fmt::format("ConfigParse {{ path: {}, source: {} }}",
                         debug_quote(lossy_utf8(text_)), source());
    case Kind::ConfigValidation:
      return fmt::format("ConfigValidation {{ path: {}, source: {} }}",
                         debug_quote(lossy_utf8(text_)), source());
    case Kind::InitLogging:
      return fmt::format("InitLogging {{ source: {} }}", source());
    case Kind::RegisterSignal:
      return fmt::format("RegisterSignal {{ signal: {}, source: {} }}", number_, source());
    case Kind::Caps:
      return fmt::format("Caps {{ source: {} }}", source());
    case Kind::Os:
      return fmt::format("Os {{ code: {}, message: {} }}", number_,
                         debug_quote(os_description(number_)));
    case Kind::Text:
      // A Text error's debug form is its producer's debug text, unchanged.
      return text2_;
    case Kind::Yaml: {
      const std::string located = text_.empty() ? text2_ : fmt::format("{}: {}", text_, text2_);
      if (auto* at = std::get_if<TextPosition>(&detail_)) {
        return fmt::format("Yaml {{ message: {}, line: {}, column: {} }}", debug_quote(located),
                           at->line, at->column);
      }
      return fmt::format("Yaml {{ message: {} }}", debug_quote(located));
    }
    case Kind::Socket:
      return fmt::format("Socket {{ step: {}, source: {} }}", debug_quote(text_), source());
    case Kind::AlreadyRunning:
      return fmt::format("AlreadyRunning {{ source: {} }}", source());
    case Kind::Clock:
      // The distance is already formatted as a number, so it is not quoted.
      return fmt::format("Clock {{ seconds_before_epoch: {} }}", text_);
    case Kind::Usage:
      return fmt::format("Usage {{ msg: {} }}", debug_quote(text_));
    case Kind::Runtime:
      if (source_) {
        return fmt::format("Runtime {{ msg: {}, source: {} }}", debug_quote(text_), source());
      }
      return fmt::format("Runtime {{ msg: {} }}", debug_quote(text_));
  }
  return {};
}

namespace {

// One step of UTF-8 decoding at the start of bytes. A bad sequence covers its
// maximal valid prefix (at least one byte), so that it stands for one
// replacement character, as Unicode recommends.
struct Decoded {
  // The defaults, one byte and not valid, are what decode_utf8 returns for a byte that cannot
  // start a sequence.
  std::uint32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Precondition: bytes is not empty; both callers loop only while bytes remain.
Decoded decode_utf8(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t length = 0;
  // Narrowing the second byte's range rejects overlong forms, UTF-16 surrogates and code points
  // above U+10FFFF without decoding them first.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because any two-byte sequence they start would be overlong.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;  // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;  // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }

  // 0x7F >> length keeps the lead byte's payload bits (0x1F, 0x0F or 0x07); e.g. C3 A9 gives 0xC3
  // & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    // A sequence cut off by the end of input covers the lead byte and the continuation bytes seen
    // so far, e.g. E2 82 at the end gives length 2.
    if (k >= bytes.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(bytes[k]);
    const bool in_range = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    // A byte out of range is not consumed, so it begins the next step.
    if (!in_range) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

}  // namespace

// Callers wrap fields of debug forms in this, so a path or command with quotes, control characters
// or bad bytes still renders on one unambiguous line.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_utf8(text.substr(i));
    // Each byte of the bad sequence appears separately, e.g. a lone FF becomes \xff.
    if (!d.valid) {
      // Not text at all: show the raw bytes rather than guess.
      for (std::size_t k = 0; k < d.length; ++k) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      }
    } else {
      switch (d.code_point) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          // C0 controls, DEL and the C1 controls.
          if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) {
            out += fmt::format("\\u{{{:x}}}", d.code_point);
          } else {
            out.append(text.substr(i, d.length));
          }
      }
    }
    // d.length is always at least 1, so the loop always advances and ends.
    i += d.length;
  }
  out += '"';
  return out;
}

// Each maximal bad prefix becomes a single U+FFFD, e.g. "a", E2 82, "b" decode to "a", one
// replacement character, then "b".
std::string lossy_utf8(std::string_view bytes) {
  // The UTF-8 encoding of U+FFFD.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a hint: the output grows past this when a one-byte bad sequence becomes the three-byte
  // replacement.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_utf8(bytes.substr(i));
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out += kReplacement;
    }
    i += d.length;
  }
  return out;
}

}  // namespace brimvale
