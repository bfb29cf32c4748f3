#include "firewall/commands.h"

#include <fmt/format.h>

#include "firewall/commands.h"

namespace brimvale::nft {

std::string_view action_word(bool reject) { return reject ? "reject" : "drop"; }

std::string valid_set_name(std::uint16_t port) { return fmt::format("valid_seq_{}", port); }

std::string invalidated_set_name(std::uint16_t port) {
  return fmt::format("invalidated_seq_{}", port);
}

std::string add_port_chain_command(std::uint16_t port) {
  return fmt::format("add chain inet brimvale port_{}", port);
}

std::string delete_port_chain_command(std::uint16_t port) {
  return fmt::format("delete chain inet brimvale port_{}", port);
}

std::string add_jump_rule_command(std::uint16_t port) {
  return fmt::format("add rule inet brimvale input tcp dport {0} jump port_{0}", port);
}

std::string delete_jump_rule_command(std::uint64_t handle) {
  return fmt::format("delete rule inet brimvale input handle {}", handle);
}

std::string flush_set_command(std::string_view name) {
  return fmt::format("flush set inet brimvale {}", name);
}

std::string delete_set_command(std::string_view name) {
  return fmt::format("delete set inet brimvale {}", name);
}

std::string list_set_command(std::string_view name) {
  return fmt::format("list set inet brimvale {}", name);
}

std::string create_set_command(std::string_view name, std::uint64_t size, std::uint64_t timeout,
                               std::uint64_t gc_interval, bool replace) {
  std::string prefix = replace ? fmt::format("delete set inet brimvale {};", name) : "";
  return fmt::format(
      "{} add set inet brimvale {} {{ typeof tcp sequence; size {}; timeout {}s; "
      "gc-interval {}s; }}",
      prefix, name, size, timeout, gc_interval);
}

std::string add_element_command(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout) {
  return fmt::format("add element inet brimvale valid_seq_{} {{ {} timeout {}s }}", port, seq,
                     timeout);
}

std::string add_elements_command(std::span<const Allowance> allowances) {
  std::string text;
  for (const Allowance& a : allowances) {
    // A value whose time is already up is not published, as in allow_sequence.
    if (a.timeout == 0) continue;
    if (!text.empty()) text += '\n';
    text += add_element_command(a.seq, a.port, a.timeout);
  }
  return text;
}

std::string closing_batch(std::uint16_t port, bool reject) {
  return fmt::format(
      "\n"
      "            flush chain inet brimvale port_{0};\n"
      "            add rule inet brimvale port_{0} {1};\n"
      "        ",
      port, action_word(reject));
}

std::string rule_batch(std::uint16_t port, bool reject) {
  return fmt::format(
      "\n"
      "        flush chain inet brimvale port_{0};\n"
      "        add rule inet brimvale port_{0} ct state established accept;\n"
      "        add rule inet brimvale port_{0} tcp sequence @invalidated_seq_{0} {1};\n"
      "        add rule inet brimvale port_{0} tcp sequence @valid_seq_{0} add "
      "@invalidated_seq_{0} {{ tcp sequence }} accept;\n"
      "        add rule inet brimvale port_{0} {1};\n"
      "    ",
      port, action_word(reject));
}

}  // namespace brimvale::nft
