#include "firewall/firewall.h"

#include "firewall/commands.h"
#include "firewall/reconcile.h"

namespace brimvale::nft {

namespace {

/// Runs one command whose output is of no interest.
std::expected<void, Error> run(CommandRunner& runner, std::string_view cmd) {
  auto output = runner.run_command(cmd);
  if (!output) return std::unexpected(std::move(output.error()));
  return {};
}

/// Adds the port's jump rule to the base chain unless one is there already,
/// so that repeated set-ups never stack a second jump.
std::expected<void, Error> ensure_input_jump(CommandRunner& runner, std::uint16_t port) {
  if (auto ok = run(runner, kAddBaseChainCommand); !ok) return ok;
  auto jumps = list_input_jumps(runner);
  if (!jumps) return std::unexpected(std::move(jumps.error()));
  for (const InputJump& jump : *jumps) {
    if (jump.port == port) return {};
  }
  return run(runner, add_jump_rule_command(port));
}

}  // namespace

std::expected<void, Error> Firewall::setup_port(std::uint16_t port, std::uint64_t timeout,
                                                bool reject, std::uint64_t set_size) {
  auto created = factory_.create();
  if (!created) return std::unexpected(std::move(created.error()));
  CommandRunner& nft = **created;

  const std::string valid = valid_set_name(port);
  const std::string invalidated = invalidated_set_name(port);
  const std::uint64_t gc_interval = 2 * timeout;

  if (auto ok = run(nft, kAddTableCommand); !ok) return ok;
  if (auto ok = run(nft, add_port_chain_command(port)); !ok) return ok;

  // Examination pass: missing sets are created here already. Both sets are
  // listed before handle output is switched on, as their headers must end in
  // "{" for the set parser.
  auto valid_state = ensure_set_state(nft, false, valid, set_size, timeout, gc_interval);
  if (!valid_state) return std::unexpected(std::move(valid_state.error()));
  auto invalidated_state =
      ensure_set_state(nft, false, invalidated, set_size, timeout, gc_interval);
  if (!invalidated_state) return std::unexpected(std::move(invalidated_state.error()));

  if (!is_ready(*valid_state) || !is_ready(*invalidated_state)) {
    // The chain must stop referring to the sets before they can be deleted;
    // the port stays closed until the rule batch below.
    if (auto ok = run(nft, closing_batch(port, reject)); !ok) return ok;
    if (!is_ready(*valid_state)) {
      valid_state = ensure_set_state(nft, true, valid, set_size, timeout, gc_interval);
      if (!valid_state) return std::unexpected(std::move(valid_state.error()));
    }
    if (!is_ready(*invalidated_state)) {
      invalidated_state = ensure_set_state(nft, true, invalidated, set_size, timeout, gc_interval);
      if (!invalidated_state) return std::unexpected(std::move(invalidated_state.error()));
    }
  }

  // The main loop publishes the current values again after every set-up.
  if (auto ok = run(nft, flush_set_command(valid)); !ok) return ok;
  // The used values must survive a reload: emptying a set that kept its
  // declaration would let a captured knock open the port once more. Only a
  // set that was just added is flushed, and that one is empty anyway.
  if (*invalidated_state != SetState::Matched) {
    if (auto ok = run(nft, flush_set_command(invalidated)); !ok) return ok;
  }

  if (auto ok = run(nft, rule_batch(port, reject)); !ok) return ok;
  return ensure_input_jump(nft, port);
}

std::expected<void, Error> Firewall::remove_port(std::uint16_t port, bool leave_policy,
                                                 bool reject) {
  auto created = factory_.create();
  if (!created) return std::unexpected(std::move(created.error()));
  CommandRunner& nft = **created;

  if (leave_policy) {
    // The jump rule and the closed chain stay: the port refuses everything.
    if (auto ok = run(nft, closing_batch(port, reject)); !ok) return ok;
  } else {
    auto jumps = list_input_jumps(nft);
    if (!jumps) return std::unexpected(std::move(jumps.error()));
    for (const InputJump& jump : *jumps) {
      if (jump.port != port) continue;
      if (auto ok = run(nft, delete_jump_rule_command(jump.handle)); !ok) return ok;
    }
    if (auto ok = run(nft, delete_port_chain_command(port)); !ok) return ok;
  }
  if (auto ok = run(nft, delete_set_command(valid_set_name(port))); !ok) return ok;
  return run(nft, delete_set_command(invalidated_set_name(port)));
}

std::expected<void, Error> Firewall::delete_table() {
  auto created = factory_.create();
  if (!created) return std::unexpected(std::move(created.error()));
  return run(**created, kDeleteTableCommand);
}

std::expected<void, Error> Firewall::allow_sequence(std::uint32_t seq, std::uint16_t port,
                                                    std::uint64_t timeout) {
  if (timeout == 0) return {};
  auto created = factory_.create();
  if (!created) return std::unexpected(std::move(created.error()));
  return run(**created, add_element_command(seq, port, timeout));
}

std::expected<void, Error> Firewall::allow_sequences(std::span<const Allowance> allowances) {
  const std::string text = add_elements_command(allowances);
  if (text.empty()) return {};
  auto created = factory_.create();
  if (!created) return std::unexpected(std::move(created.error()));
  return run(**created, text);
}

}  // namespace brimvale::nft
