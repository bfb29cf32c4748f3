// brimvale-seqconnect against a firewall that tells sequence numbers apart.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "fixture.h"

namespace brimvale::e2e {
namespace {
namespace tool_test {

constexpr std::uint16_t kEchoPort = 2222;     // open
constexpr std::uint16_t kClosedPort = 2223;   // no listener: reset
constexpr std::uint16_t kDroppedPort = 2224;  // every SYN dropped
constexpr std::uint16_t kSeqPort = 2225;      // only SYNs with sequence 12345
constexpr std::uint16_t kKnockPort = 2226;    // only SYNs with the PSK's value at kAt
constexpr std::uint16_t kSilentPort = 2227;   // listening, never answering
constexpr std::uint64_t kAt = 905;

struct ToolCase {
  std::string name;
  std::vector<std::string> args;  // {psk} stands for the PSK file
  int status;
  std::string out;  // {knock} stands for the knock value
};

class SeqconnectToolTest : public DaemonTest {};

TEST_F(SeqconnectToolTest, ExitStatusTellsConnectedRefusedAndTimedOutApart) {
  const std::string psk = "e2e-tool-psk";
  const std::uint32_t knock = make_key(psk, kKnockPort, 30).value_at(kAt).value();
  // Written as an editor would, with a line feed that is not part of the PSK.
  const std::string psk_file = dir_.write("psk", psk + "\n").string();

  for (std::uint16_t port : {kEchoPort, kSeqPort, kKnockPort}) ASSERT_NO_FATAL_FAILURE(serve(port));
  // The kernel completes handshakes for a listening socket that never
  // accepts, and data sent to it is never answered.
  UniqueFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in silent_addr{};
  silent_addr.sin_family = AF_INET;
  silent_addr.sin_port = htons(kSilentPort);
  silent_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&silent_addr), sizeof silent_addr), 0);
  ASSERT_EQ(listen(silent.get(), 4), 0);
  auto rules = nft(fmt::format(
      "add table inet e2e_tool\n"
      "add chain inet e2e_tool input {{ type filter hook input priority 0; policy accept; }}\n"
      "add rule inet e2e_tool input tcp dport {} drop\n"
      "add rule inet e2e_tool input tcp dport {} ct state new tcp sequence != 12345 drop\n"
      "add rule inet e2e_tool input tcp dport {} ct state new tcp sequence != {} drop\n",
      kDroppedPort, kSeqPort, kKnockPort, knock));
  ASSERT_TRUE(rules) << rules.error();

  auto port = [](std::uint16_t p) { return std::to_string(p); };
  const std::vector<ToolCase> cases = {
      {"kernel ISN, answer printed",
       {"--send", "hello", "127.0.0.1", port(kEchoPort)},
       0,
       "hello\n"},
      {"chosen ISN over IPv6",
       {"--seq", "12345", "--send", "hi", "::1", port(kSeqPort)},
       0,
       "hi\n"},
      {"bracketed IPv6", {"--seq", "12345", "[::1]", port(kSeqPort)}, 0, ""},
      {"wrong ISN", {"--seq", "12346", "--timeout", "500", "127.0.0.1", port(kSeqPort)}, 4, ""},
      {"reset", {"127.0.0.1", port(kClosedPort)}, 3, ""},
      {"dropped", {"--timeout", "500", "::1", port(kDroppedPort)}, 4, ""},
      {"derived value printed",
       {"--psk-file", "{psk}", "--at", std::to_string(kAt), "--print-seq", "127.0.0.1",
        port(kKnockPort)},
       0,
       "{knock}\n"},
      {"derived value connects",
       {"--psk-file", "{psk}", "--at", std::to_string(kAt), "--send", "knock", "127.0.0.1",
        port(kKnockPort)},
       0,
       "knock\n"},
      {"another period's value",
       {"--psk-file", "{psk}", "--at", std::to_string(kAt + 30), "--timeout", "500", "127.0.0.1",
        port(kKnockPort)},
       4,
       ""},
      {"no answer",
       {"--send", "anyone?", "--timeout", "500", "127.0.0.1", port(kSilentPort)},
       5,
       ""},
      {"host names are not resolved", {"localhost", port(kEchoPort)}, 2, ""},
      {"--seq and --psk-file together",
       {"--seq", "1", "--psk-file", "{psk}", "::1", port(kEchoPort)},
       2,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{BRIMVALE_SEQCONNECT_PATH};
    for (const auto& a : c.args) argv.push_back(a == "{psk}" ? psk_file : a);
    auto result = testing::run_program(argv, 10s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status) << result->err;
    std::string out = c.out == "{knock}\n" ? std::to_string(knock) + "\n" : c.out;
    EXPECT_EQ(result->out, out);
  }
}

}  // namespace tool_test
}  // namespace
}  // namespace brimvale::e2e
