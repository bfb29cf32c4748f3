// The real CommandRunner: one libnftables context with buffered output and
// error. This header keeps the library's own header out of its users.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "firewall/runner.h"

struct nft_ctx;

namespace brimvale::nft {

class NftContext final : public CommandRunner {
 public:
  /// The library's output flag bits that the firewall switches on.
  static constexpr unsigned kHandleOutput = 8;
  static constexpr unsigned kNumericTimeOutput = 1024;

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
  /// Lists rules with their handles, from now on.
  void enable_handle_output() override;
  /// Lists time values as whole seconds, from now on.
  void enable_numeric_time_output() override;

  /// The context's current output flag word.
  unsigned output_flags() const;

 private:
  struct Free {
    void operator()(nft_ctx* ctx) const;
  };
  explicit NftContext(nft_ctx* ctx) : ctx_(ctx) {}
  void add_output_flag(unsigned bit);

  std::unique_ptr<nft_ctx, Free> ctx_;
};

}  // namespace brimvale::nft
