// The project's one error type.
//
// Every fallible operation returns std::expected<T, Error>. An Error is a
// kind with its fields, and renders in two ways: its display text (for
// people: log lines, messages on standard error) and its debug form (the kind
// and its fields). An error that wraps another (a configuration file that
// could not be opened, and the OS error why) keeps it as its source.
//
// Errors are immutable; copying one is cheap.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brimvale {

/// A place in a text, both counted from 1; columns count bytes.
struct TextPosition {
  int line = 1;
  int column = 1;
  bool operator==(const TextPosition&) const = default;
};

/// A source whose producer has already rendered both forms: the validation
/// report, the logging facility's refusal, a file too large to read.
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
    // The daemon's failures, each named as its log lines name it.
    Nftables,          ///< libnftables refused a command: its message
    NulError,          ///< a command text with a NUL byte
    Utf8Error,         ///< a command's output that is not UTF-8
    ConfigIO,          ///< the configuration file could not be opened
    ConfigParse,       ///< ... read or parsed
    ConfigValidation,  ///< ... has values that do not go together
    InitLogging,       ///< the logger could not be installed
    RegisterSignal,    ///< a signal handler could not be installed
    Caps,              ///< the daemon could not drop its capabilities
    // Failures of the lower layers; the kinds above carry them as sources.
    // A kind of its own only where a caller acts on it; every other failure
    // is Runtime, whose text names what failed.
    Os,              ///< an errno value (ENOENT is told apart)
    Text,            ///< a source rendered by its producer (SourceText)
    Yaml,            ///< the configuration reader: the keys, a message, a place
    Socket,          ///< a step of a socket failed (a peer gone is told apart)
    AlreadyRunning,  ///< another process holds the instance lock
    Clock,           ///< the real-time clock reads a time before the epoch (exit 101)
    Usage,           ///< the command line or an input is malformed (exit status 2)
    Runtime,         ///< everything else (exit status 1), with the OS error why if any
  };

  /// An errno value: "{description} (os error {code})", the one rendering
  /// of an OS error everywhere.
  static Error os(int code);
  /// Error::os(errno); call right after the failing call.
  static Error last_os() { return os(errno); }

  static Error nftables(std::string msg);
  static Error nul_error(NulSource source, std::string cmd);
  static Error utf8_error(Utf8Source source, std::string cmd);
  /// source: the Os error of the refused open.
  static Error config_io(std::string path, Error source);
  static Error config_parse(std::string path, Error source);
  static Error config_validation(std::string path, Error source);
  static Error init_logging(Error source);
  /// source: the Os error of sigaction or sigprocmask.
  static Error register_signal(std::int32_t signal, Error source);
  static Error caps(Error source);

  /// A source rendered by its producer; shows as source.display and
  /// source.debug.
  static Error text(SourceText source);
  /// "{where}: {message} at line {line} column {column}", where and the
  /// position left out when unknown. Never holds text of the document.
  static Error yaml(std::string where, std::string message,
                    std::optional<TextPosition> position);
  /// "caps error: {call} failure: {Os display}" (a Runtime error).
  static Error caps_error(std::string call, int code);
  /// "{step}: {Os display}", e.g. step "setsockopt(TCP_REPAIR)".
  static Error socket(std::string step, int code);
  /// "unable to take the instance lock: {Os display}" (a Runtime error).
  static Error instance_lock(int code);
  /// "another instance is running in this network namespace": the lock's
  /// name was bound already (its source is the Os error EADDRINUSE).
  static Error already_running();
  /// "Unable to calculate epoch time: the real-time clock reads {distance}
  /// s before the Unix epoch", for a clock reading now.tv_sec < 0.
  static Error clock_before_epoch(const timespec& now);
  /// "OpenSSL error: {msg}" (a Runtime error): out of memory, or no SHA3-256.
  static Error crypto(std::string msg);
  /// The used-value file could not be read or written (a Runtime error): msg
  /// names the file and what failed, the whole text, or followed by
  /// ": {source display}" when it has a source (the Os error of the step).
  static Error state_file(std::string msg);
  static Error state_file(std::string msg, Error source);
  static Error usage(std::string msg);
  static Error runtime(std::string msg);
  /// "{msg}: {source display}".
  static Error runtime(std::string msg, Error source);

  Kind kind() const { return kind_; }

  /// The text meant for people, e.g. "nftables error: Unspecified error".
  std::string display() const;
  /// The kind and its fields, e.g. Nftables { msg: "Unspecified error" }.
  std::string debug() const;

  /// Whether this is an OS error of ENOENT, or wraps one.
  bool is_not_found() const { return os_code() == ENOENT; }
  bool is_already_running() const { return kind_ == Kind::AlreadyRunning; }
  bool is_usage() const { return kind_ == Kind::Usage; }

  /// The errno of an Os error, or of the Os error this one wraps; 0 when
  /// there is none.
  int os_code() const;
  /// The error this one wraps; null when it wraps none.
  const Error* source() const { return source_.get(); }

  // Fields that belong to some kinds only; empty or zero for the others.

  /// Nftables: the library's message.
  const std::string& msg() const { return field(kind_ == Kind::Nftables); }
  /// NulError and Utf8Error: the command.
  const std::string& cmd() const {
    return field(kind_ == Kind::NulError || kind_ == Kind::Utf8Error);
  }
  /// ConfigIO, ConfigParse and ConfigValidation: the file's path.
  const std::string& path() const {
    return field(kind_ == Kind::ConfigIO || kind_ == Kind::ConfigParse ||
                 kind_ == Kind::ConfigValidation);
  }
  /// RegisterSignal: the signal's number.
  std::int32_t signal() const { return kind_ == Kind::RegisterSignal ? number_ : 0; }
  const NulSource* nul_source() const { return std::get_if<NulSource>(&detail_); }
  const Utf8Source* utf8_source() const { return std::get_if<Utf8Source>(&detail_); }

 private:
  using Detail = std::variant<std::monostate, NulSource, Utf8Source, TextPosition>;

  explicit Error(Kind kind) : kind_(kind) {}
  static Error wrap(Kind kind, std::string text, std::int32_t number, Error source);
  const std::string& field(bool present) const;

  Kind kind_;
  // The kind's text field: msg, cmd, path, the step or call, the keys of a
  // Yaml error, a Text error's display, the client's and state file's text.
  std::string text_;
  // A Yaml error's message; a Text error's debug form.
  std::string text2_;
  // The errno of Os, the signal of RegisterSignal.
  std::int32_t number_ = 0;
  Detail detail_;
  std::shared_ptr<const Error> source_;
};

/// Writes a text field of a debug form: double quotes, with backslash
/// escapes for quotes, backslashes and control characters.
std::string debug_quote(std::string_view text);

/// A path as text, with bytes that are not valid UTF-8 shown as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace brimvale
