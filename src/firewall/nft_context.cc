// The one place that calls libnftables.
#include "firewall/nft_context.h"

#include <nftables/libnftables.h>

#include "base/logging.h"
#include "firewall/command_result.h"

namespace brimvale::nft {

static_assert(NftContext::kHandleOutput == NFT_CTX_OUTPUT_HANDLE);
static_assert(NftContext::kNumericTimeOutput == NFT_CTX_OUTPUT_NUMERIC_TIME);

void NftContext::Free::operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }

std::expected<std::unique_ptr<NftContext>, Error> NftContext::create() {
  nft_ctx* raw = nft_ctx_new(NFT_CTX_DEFAULT);
  if (raw == nullptr) {
    return std::unexpected(Error::nftables("Unable to create an nftables context"));
  }
  std::unique_ptr<NftContext> context(new NftContext(raw));
  // Without buffering the library would print listings and errors straight
  // to our standard output and error. A failure here only shows up later as
  // a missing buffer, which the result handling already covers.
  (void)nft_ctx_buffer_output(raw);
  (void)nft_ctx_buffer_error(raw);
  return context;
}

std::expected<std::string, Error> NftContext::run_command(std::string_view cmd) {
  if (auto ok = check_command_text(cmd); !ok) return std::unexpected(std::move(ok.error()));
  const std::string text(cmd);
  BV_DEBUG(log::kNftablesTarget, "Running nft command: {}", cmd);
  const int result = nft_run_cmd_from_buffer(ctx_.get(), text.c_str());
  // Both buffers belong to the library and stay valid until the next command
  // on this context (they are separate streams, so fetching the error buffer
  // leaves the output one intact); command_result copies what it keeps.
  const char* output = nft_ctx_get_output_buffer(ctx_.get());
  const char* error = nft_ctx_get_error_buffer(ctx_.get());
  return command_result(cmd, result, output, error);
}

void NftContext::enable_handle_output() { add_output_flag(NFT_CTX_OUTPUT_HANDLE); }

void NftContext::enable_numeric_time_output() { add_output_flag(NFT_CTX_OUTPUT_NUMERIC_TIME); }

unsigned NftContext::output_flags() const { return nft_ctx_output_get_flags(ctx_.get()); }

void NftContext::add_output_flag(unsigned bit) {
  nft_ctx_output_set_flags(ctx_.get(), nft_ctx_output_get_flags(ctx_.get()) | bit);
}

namespace {

class LibnftablesFactory final : public RunnerFactory {
 public:
  std::expected<std::unique_ptr<CommandRunner>, Error> create() override {
    auto context = NftContext::create();
    if (!context) return std::unexpected(std::move(context.error()));
    return std::unique_ptr<CommandRunner>(std::move(*context));
  }
};

}  // namespace

RunnerFactory& libnftables_factory() {
  static LibnftablesFactory factory;
  return factory;
}

}  // namespace brimvale::nft
