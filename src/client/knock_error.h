// The client's error: one line for standard error, and the exit status it
// leads to.
//
// The daemon's brimvale::Error has a fixed set of variants that mirror its own
// failures; the client's failures (bad PSK files, refused knocks, relays) are
// plain texts that already name what failed, so they travel as such.
#pragma once

#include <string>
#include <utility>

namespace brimvale::knock {

class KnockError {
 public:
  enum class Kind {
    Usage,    // the command line or its inputs are malformed: exit status 2
    Runtime,  // everything else: exit status 1
  };

  static KnockError usage(std::string text) { return KnockError(Kind::Usage, std::move(text)); }
  static KnockError runtime(std::string text) {
    return KnockError(Kind::Runtime, std::move(text));
  }

  Kind kind() const { return kind_; }
  /// One line, without the program name and without a line feed.
  const std::string& text() const { return text_; }
  int exit_status() const { return kind_ == Kind::Usage ? 2 : 1; }

 private:
  KnockError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace brimvale::knock
