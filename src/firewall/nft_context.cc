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
  Context commands(new_context());
  Context listings(new_context());
  if (!commands || !listings) {
    return std::unexpected(Error::nftables("Unable to create an nftables context"));
  }
  return std::unique_ptr<NftContext>(new NftContext(std::move(commands), std::move(listings)));
}

void NftContext::renew() {
  nft_ctx* fresh = new_context();
  if (fresh != nullptr) listings_.reset(fresh);
  // The commands' context keeps its socket, and lets go of its copy of the
  // ruleset's sets and chains all the same: before each run the library
  // asks the kernel for the ruleset's generation and, when that changed
  // (as the last commit changed it), drops its copy and fetches what the
  // run needs. A run of no command needs nothing.
  (void)nft_run_cmd_from_buffer(commands_.get(), "");
}

namespace {

std::expected<std::string, Error> run_on(nft_ctx* ctx, const std::string& cmd) {
  if (auto ok = check_command_text(cmd); !ok) return std::unexpected(std::move(ok.error()));
  BV_DEBUG(log::kNftablesTarget, "Running nft command: {}", cmd);
  const int result = nft_run_cmd_from_buffer(ctx, cmd.c_str());
  // Both buffers belong to the library and stay valid until the next command
  // on this context (they are separate streams, so fetching the error buffer
  // leaves the output one intact); command_result copies what it keeps.
  const char* output = nft_ctx_get_output_buffer(ctx);
  const char* error = nft_ctx_get_error_buffer(ctx);
  return command_result(cmd, result, output, error);
}

}  // namespace

std::expected<std::string, Error> NftContext::run_command(const std::string& cmd) {
  return run_on(commands_.get(), cmd);
}

std::expected<std::string, Error> NftContext::run_json_listing(std::string_view cmd,
                                                               Elements elements) {
  nft_ctx* ctx = listings_.get();
  const unsigned flags = nft_ctx_output_get_flags(ctx);
  unsigned listing = flags | NFT_CTX_OUTPUT_JSON;
  if (elements == Elements::LeftOut) listing |= NFT_CTX_OUTPUT_TERSE;
  nft_ctx_output_set_flags(ctx, listing);
  auto output = run_on(ctx, std::string(cmd));
  nft_ctx_output_set_flags(ctx, flags);
  return output;
}

std::expected<std::vector<SequenceSet>, Error> NftContext::sequence_sets(
    std::span<const std::string> names) {
  if (sequence_reader_) return sequence_reader_(names);
  return CommandRunner::sequence_sets(names);
}

std::optional<CommandRunner::TableRead> NftContext::read_table(
    std::span<const std::string> elements) {
  if (table_reader_) return table_reader_(elements);
  return std::nullopt;
}

std::optional<CommandRunner::TableSteps> NftContext::read_table_in_steps(
    std::span<const std::string> elements) {
  if (stepped_reader_) return stepped_reader_(elements);
  return std::nullopt;
}

}  // namespace brimvale::nft
