// The real CommandRunner: one libnftables context with buffered output and
// error. This header keeps the library's own header out of its users.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "firewall/runner.h"

struct nft_ctx;

namespace brimvale::nft {

/// One libnftables context with buffered output and error. The daemon keeps
/// one for its whole life: closing a context's netlink socket makes the
/// kernel wait several milliseconds, and the library's cache of the ruleset
/// is reused while the ruleset's generation has not changed.
class NftContext final : public CommandRunner {
 public:
  /// A new context with the library's default flags and both output streams
  /// buffered in memory. Fails with an Nftables error when the library cannot
  /// create one.
  [[nodiscard]] static std::expected<std::unique_ptr<NftContext>, Error> create();

  NftContext(const NftContext&) = delete;
  NftContext& operator=(const NftContext&) = delete;

  /// Submits all lines of cmd in one library call. NulError (without calling
  /// the library) when cmd holds a NUL byte, Utf8Error when the library's text
  /// is not UTF-8, Nftables when the command failed.
  [[nodiscard]] std::expected<std::string, Error> run_command(std::string_view cmd) override;
  /// run_command with JSON output (and, leaving the elements out, terse
  /// output) switched on for this command only.
  [[nodiscard]] std::expected<std::string, Error> run_json_listing(
      std::string_view cmd, Elements elements = Elements::Listed) override;
  /// A new library context in place of this one, which takes the library's
  /// cache of the ruleset with it; the old one stays when no new one can be
  /// made.
  void renew() override;
  /// Runs just before a context (and its netlink socket) is closed by
  /// renew: the last moment the socket can still be found.
  void on_close(std::function<void()> hook) { on_close_ = std::move(hook); }

 private:
  struct Free {
    void operator()(nft_ctx* ctx) const;
  };
  explicit NftContext(nft_ctx* ctx) : ctx_(ctx) {}

  std::unique_ptr<nft_ctx, Free> ctx_;
  std::function<void()> on_close_;
};

}  // namespace brimvale::nft
