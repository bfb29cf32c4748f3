// The seam between the firewall operations and libnftables: a runner of nft
// command texts, and the factory that makes one per operation.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimvale::nft {

/// One libnftables context, or a fake of it in tests. Lives for one operation.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Runs one command text (possibly several lines) and returns its output.
  [[nodiscard]] virtual std::expected<std::string, Error> run_command(std::string_view cmd) = 0;
  virtual void enable_handle_output() = 0;
  virtual void enable_numeric_time_output() = 0;
};

/// Creates one runner per operation; the real one wraps libnftables.
class RunnerFactory {
 public:
  virtual ~RunnerFactory() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<CommandRunner>, Error> create() = 0;
};

/// The factory of real libnftables contexts.
RunnerFactory& libnftables_factory();

}  // namespace brimvale::nft
