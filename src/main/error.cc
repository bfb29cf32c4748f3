/*
 * Turns the daemon's errors into two texts: display() for the log and the user, and debug() for a
 * structured dump that names the kind and its fields. Each factory stores a kind, one text (a
 * message, a command or a path, depending on the kind) and at most one source, an OS error,
 * prepared text or a failed conversion. Both renderings switch on the kind and take the source's
 * part from a helper of the matching style. debug_quote and lossy_utf8 keep control characters and
 * invalid UTF-8 out of the output.
 */
#include "main/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace brimvale {

// Reads errno as it is now, so call it right after the failing call, before anything else can
// change errno.
OsError OsError::last() { return OsError{errno}; }

std::string OsError::display() const {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

std::string OsError::debug() const {
  // Same GNU strerror_r rule as in display(): use the returned pointer, not buf.
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("Os {{ code: {}, message: {} }}", code, debug_quote(text));
}

// From here on, text_ holds the message, the command or the path of the kind; logging, signal and
// capability errors carry none, and only RegisterSignal sets the signal number.
Error Error::nftables(std::string msg) { return Error(Kind::Nftables, std::move(msg), {}); }
Error Error::nul_error(NulSource source, std::string cmd) {
  return Error(Kind::NulError, std::move(cmd), std::move(source));
}
Error Error::utf8_error(Utf8Source source, std::string cmd) {
  return Error(Kind::Utf8Error, std::move(cmd), source);
}
Error Error::config_io(std::string path, OsError source) {
  return Error(Kind::ConfigIO, std::move(path), source);
}
Error Error::config_parse(std::string path, SourceText source) {
  return Error(Kind::ConfigParse, std::move(path), std::move(source));
}
Error Error::config_validation(std::string path, SourceText source) {
  return Error(Kind::ConfigValidation, std::move(path), std::move(source));
}
Error Error::configure_logging(SourceText source) {
  return Error(Kind::ConfigureLogging, {}, std::move(source));
}
Error Error::init_logging(SourceText source) {
  return Error(Kind::InitLogging, {}, std::move(source));
}
Error Error::register_signal(std::int32_t signal, OsError source) {
  return Error(Kind::RegisterSignal, {}, source, signal);
}
Error Error::caps(SourceText source) { return Error(Kind::Caps, {}, std::move(source)); }

namespace {

// Only OS errors and prepared text add anything to display(); the other sources give an empty
// string, and the kinds that carry them never call this.
std::string source_display(const std::variant<std::monostate, OsError, SourceText, NulSource,
                                               Utf8Source>& source) {
  if (auto* os = std::get_if<OsError>(&source)) return os->display();
  if (auto* text = std::get_if<SourceText>(&source)) return text->display;
  return {};
}

std::string source_debug(const std::variant<std::monostate, OsError, SourceText, NulSource,
                                             Utf8Source>& source) {
  if (auto* os = std::get_if<OsError>(&source)) return os->debug();
  if (auto* text = std::get_if<SourceText>(&source)) return text->debug;
  if (auto* nul = std::get_if<NulSource>(&source)) {
    std::string bytes;
    // The bytes are listed as decimal numbers: position 1 with bytes a, NUL, b gives "NulError(1,
    // [97, 0, 98])".
    for (unsigned char c : nul->bytes) {
      if (!bytes.empty()) bytes += ", ";
      bytes += std::to_string(c);
    }
    return fmt::format("NulError({}, [{}])", nul->position, bytes);
  }
  if (auto* utf8 = std::get_if<Utf8Source>(&source)) {
    // An absent error length prints as None and a length of 2 as Some(2).
    std::string len = utf8->error_len ? fmt::format("Some({})", *utf8->error_len) : "None";
    return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", utf8->valid_up_to, len);
  }
  return {};
}

}  // namespace

// The config kinds pass the path through lossy_utf8, so a path that is not valid UTF-8 still
// prints, with its bad bytes replaced.
std::string Error::display() const {
  switch (kind_) {
    case Kind::Nftables:
      return fmt::format("nftables error: {}", text_);
    case Kind::NulError:
      return fmt::format("CString construction error for '{}'", text_);
    case Kind::Utf8Error:
      return fmt::format("UTF-8 error when parsing result of '{}'", text_);
    case Kind::ConfigIO:
      return fmt::format("Unable to access config at '{}': {}", lossy_utf8(text_),
                         source_display(source_));
    case Kind::ConfigParse:
      return fmt::format("Unable to parse config at '{}': {}", lossy_utf8(text_),
                         source_display(source_));
    case Kind::ConfigValidation:
      return fmt::format("Unable to validate config at '{}': {}", lossy_utf8(text_),
                         source_display(source_));
    case Kind::ConfigureLogging:
      return fmt::format("Unable to configure logging: {}", source_display(source_));
    case Kind::InitLogging:
      return fmt::format("Unable to init logging: {}", source_display(source_));
    case Kind::RegisterSignal:
      return fmt::format("Unable to register signal {}: {}", signal_, source_display(source_));
    case Kind::Caps:
      return fmt::format("Unable to drop capabilities: {}", source_display(source_));
  }
  // Reached only when kind_ holds a value outside the enumerators, since every case above returns.
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Nftables:
      return fmt::format("Nftables {{ msg: {} }}", debug_quote(text_));
    case Kind::NulError:
      return fmt::format("NulError {{ source: {}, cmd: {} }}", source_debug(source_),
                         debug_quote(text_));
    case Kind::Utf8Error:
      return fmt::format("Utf8Error {{ source: {}, cmd: {} }}", source_debug(source_),
                         debug_quote(text_));
    case Kind::ConfigIO:
      return fmt::format("ConfigIO {{ path: {}, source: {} }}", debug_quote(lossy_utf8(text_)),
                         source_debug(source_));
    case Kind::ConfigParse:
      return fmt::format("ConfigParse {{ path: {}, source: {} }}",
                         debug_quote(lossy_utf8(text_)), source_debug(source_));
    case Kind::ConfigValidation:
      return fmt::format("ConfigValidation {{ path: {}, source: {} }}",
                         debug_quote(lossy_utf8(text_)), source_debug(source_));
    case Kind::ConfigureLogging:
      return fmt::format("ConfigureLogging {{ source: {} }}", source_debug(source_));
    case Kind::InitLogging:
      return fmt::format("InitLogging {{ source: {} }}", source_debug(source_));
    case Kind::RegisterSignal:
      return fmt::format("RegisterSignal {{ signal: {}, source: {} }}", signal_,
                         source_debug(source_));
    case Kind::Caps:
      return fmt::format("Caps {{ source: {} }}", source_debug(source_));
  }
  return {};
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Copies every well-formed UTF-8 sequence unchanged and writes the replacement sequence for each
// byte it cannot use, then moves one byte on. A bad lead byte, a truncated sequence and a bad
// continuation byte thus each cost one replacement per byte skipped.
std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80) {
      out += bytes[i++];
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    // Continuation bytes (0x80 to 0xBF) and bytes 0xF8 and above leave len at 0, and a sequence
    // that would run past the end fails here.
    bool ok = len != 0 && i + len <= bytes.size();
    // 0x7F >> len keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 A9, 0xC3 & 0x1F is 3 and (3 << 6) | 0x29 is 0xE9.
    std::uint32_t cp = ok ? (b0 & (0x7F >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum of 0x80), values
    // above 0x10FFFF and UTF-16 surrogates.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

}  // namespace brimvale
