// The one place that calls libnftables.
#include "firewall/nft_context.h"

#include <nftables/libnftables.h>

#include "base/logging.h"
#include "firewall/command_result.h"

namespace brimvale::nft {

void NftContext::Free::operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }

namespace {

nft_ctx* new_context() {
  nft_ctx* raw = nft_ctx_new(NFT_CTX_DEFAULT);
  if (raw == nullptr) return nullptr;
  // Without buffering the library would print listings and errors straight
  // to our standard output and error. A failure here only shows up later as
  // a missing buffer, which the result handling already covers.
  (void)nft_ctx_buffer_output(raw);
  (void)nft_ctx_buffer_error(raw);
  return raw;
}

}  // namespace

std::expected<std::unique_ptr<NftContext>, Error> NftContext::create() {
  nft_ctx* raw = new_context();
  if (raw == nullptr) {
    return std::unexpected(Error::nftables("Unable to create an nftables context"));
  }
  return std::unique_ptr<NftContext>(new NftContext(raw));
}

void NftContext::renew() {
  nft_ctx* fresh = new_context();
  if (fresh == nullptr) return;
  if (on_close_) on_close_();
  ctx_.reset(fresh);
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

std::expected<std::string, Error> NftContext::run_json_listing(std::string_view cmd,
                                                               Elements elements) {
  const unsigned flags = nft_ctx_output_get_flags(ctx_.get());
  unsigned listing = flags | NFT_CTX_OUTPUT_JSON;
  if (elements == Elements::LeftOut) listing |= NFT_CTX_OUTPUT_TERSE;
  nft_ctx_output_set_flags(ctx_.get(), listing);
  auto output = run_command(cmd);
  nft_ctx_output_set_flags(ctx_.get(), flags);
  return output;
}

}  // namespace brimvale::nft
