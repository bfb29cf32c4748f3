#include "base/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace brimvale {

OsError OsError::last() { return OsError{errno}; }

std::string OsError::description() const {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(code, buf, sizeof buf);
}

std::string OsError::display() const { return fmt::format("{} (os error {})", description(), code); }

std::string OsError::debug() const {
  return fmt::format("Os {{ code: {}, message: {} }}", code, debug_quote(description()));
}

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
Error Error::init_logging(SourceText source) {
  return Error(Kind::InitLogging, {}, std::move(source));
}
Error Error::register_signal(std::int32_t signal, OsError source) {
  return Error(Kind::RegisterSignal, {}, source, signal);
}
Error Error::caps(SourceText source) { return Error(Kind::Caps, {}, std::move(source)); }

namespace {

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
    for (unsigned char c : nul->bytes) {
      if (!bytes.empty()) bytes += ", ";
      bytes += std::to_string(c);
    }
    return fmt::format("NulError({}, [{}])", nul->position, bytes);
  }
  if (auto* utf8 = std::get_if<Utf8Source>(&source)) {
    std::string len = utf8->error_len ? fmt::format("Some({})", *utf8->error_len) : "None";
    return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", utf8->valid_up_to, len);
  }
  return {};
}

}  // namespace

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
    case Kind::InitLogging:
      return fmt::format("Unable to init logging: {}", source_display(source_));
    case Kind::RegisterSignal:
      return fmt::format("Unable to register signal {}: {}", signal_, source_display(source_));
    case Kind::Caps:
      return fmt::format("Unable to drop capabilities: {}", source_display(source_));
  }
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

namespace {

// One step of UTF-8 decoding at the start of bytes. A bad sequence covers its
// maximal valid prefix (at least one byte), so that it stands for one
// replacement character, as Unicode recommends.
struct Decoded {
  std::uint32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

Decoded decode_utf8(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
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

  std::uint32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= bytes.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(bytes[k]);
    const bool in_range = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_utf8(text.substr(i));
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
    i += d.length;
  }
  out += '"';
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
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
