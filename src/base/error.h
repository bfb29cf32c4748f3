// The daemon's one error type.
//
// Every fallible operation returns std::expected<T, Error>. An Error is
// reported exactly once, either as its display text (for people) or as its
// debug form (variant name and fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brimvale {

/// An operating-system error number, rendered as the system's description
/// followed by " (os error {code})".
struct OsError {
  int code = 0;

  /// Captures the current errno. Call right after the failing call.
  static OsError last();

  /// The system's description of the number alone.
  std::string description() const;
  std::string display() const;
  /// Os { code: 2, message: "No such file or directory" }
  std::string debug() const;
};

/// A source error whose producer has already rendered both forms: the YAML
/// reader's message, the validation report, the capability error, the
/// logging facility's errors.
struct SourceText {
  std::string display;
  std::string debug;
};

/// A command text that holds a NUL byte (position of the first one).
struct NulSource {
  std::size_t position = 0;
  std::string bytes;
};

/// Output that is not valid UTF-8: the length of the valid prefix and, when
/// known, the length of the bad sequence.
struct Utf8Source {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

class Error {
 public:
  enum class Kind {
    Nftables,
    NulError,
    Utf8Error,
    ConfigIO,
    ConfigParse,
    ConfigValidation,
    InitLogging,
    RegisterSignal,
    Caps,
  };

  static Error nftables(std::string msg);
  static Error nul_error(NulSource source, std::string cmd);
  static Error utf8_error(Utf8Source source, std::string cmd);
  static Error config_io(std::string path, OsError source);
  static Error config_parse(std::string path, SourceText source);
  static Error config_validation(std::string path, SourceText source);
  static Error init_logging(SourceText source);
  static Error register_signal(std::int32_t signal, OsError source);
  static Error caps(SourceText source);

  Kind kind() const { return kind_; }

  /// The text meant for people, e.g. "nftables error: Unspecified error".
  std::string display() const;
  /// The variant and its fields, e.g. Nftables { msg: "Unspecified error" }.
  std::string debug() const;

  /// Field accessors; empty or zero where the variant has no such field.
  const std::string& msg() const { return text_; }
  const std::string& cmd() const { return text_; }
  const std::string& path() const { return text_; }
  std::int32_t signal() const { return signal_; }
  const OsError* os_source() const { return std::get_if<OsError>(&source_); }
  const SourceText* text_source() const { return std::get_if<SourceText>(&source_); }
  const NulSource* nul_source() const { return std::get_if<NulSource>(&source_); }
  const Utf8Source* utf8_source() const { return std::get_if<Utf8Source>(&source_); }

 private:
  using Source = std::variant<std::monostate, OsError, SourceText, NulSource, Utf8Source>;
  Error(Kind kind, std::string text, Source source, std::int32_t signal = 0)
      : kind_(kind), text_(std::move(text)), source_(std::move(source)), signal_(signal) {}

  Kind kind_;
  std::string text_;  // msg, cmd or path, depending on the variant
  Source source_;
  std::int32_t signal_;
};

/// Writes a text field of a debug form: double quotes, with backslash
/// escapes for quotes, backslashes and control characters.
std::string debug_quote(std::string_view text);

/// A path as text, with bytes that are not valid UTF-8 shown as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace brimvale
