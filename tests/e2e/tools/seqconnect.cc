// brimvale-seqconnect: opens one TCP connection whose SYN carries a chosen
// sequence number, either given (--seq) or derived as a knock value from a
// PSK file (--psk-file, --period), and optionally sends a line and prints
// what comes back. A client for tests and demonstrations; setting the
// sequence number needs CAP_NET_ADMIN.
//
// Exit status:
//   0  connected (with --send: and an answer came back, printed on stdout)
//   1  any other failure (unreadable PSK file, socket error)
//   2  usage error
//   3  refused: the SYN was answered by a reset or an ICMP error
//   4  timed out: the SYN got no answer
//   5  connected, but no answer to --send in time

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "protocol/knock_key.h"
#include "support/sockets.h"
#include "sys/sequence_socket.h"

namespace {

enum ExitStatus : int {
  kConnected = 0,
  kFailure = 1,
  kUsage = 2,
  kRefused = 3,
  kTimedOut = 4,
  kNoAnswer = 5,
};

using brimvale::UniqueFd;

// The PSK file holds the PSK's bytes as they appear in the configuration; a
// single line feed at the end (as editors and echo write it) is not part of it.
std::optional<std::vector<std::uint8_t>> read_psk(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::fprintf(stderr, "cannot open PSK file %s: %s\n", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  std::vector<std::uint8_t> psk;
  std::uint8_t buf[512];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) psk.insert(psk.end(), buf, buf + n);
  int read_errno = errno;
  OPENSSL_cleanse(buf, sizeof buf);
  if (n < 0) {
    OPENSSL_cleanse(psk.data(), psk.size());
    std::fprintf(stderr, "cannot read PSK file %s: %s\n", path.c_str(), std::strerror(read_errno));
    return std::nullopt;
  }
  if (!psk.empty() && psk.back() == '\n') {
    psk.pop_back();
    if (!psk.empty() && psk.back() == '\r') psk.pop_back();
  }
  if (psk.empty()) {
    std::fprintf(stderr, "PSK file %s is empty\n", path.c_str());
    return std::nullopt;
  }
  return psk;
}

std::uint64_t now_secs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec);
}

// Numeric addresses only: the tool never resolves names.
std::optional<socklen_t> parse_address(std::string host, std::uint16_t port,
                                       sockaddr_storage& addr) {
  addr = {};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    return sizeof *in;
  }
  addr = {};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    return sizeof *in6;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Opens a TCP connection whose SYN carries a chosen sequence number",
               "brimvale-seqconnect"};
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::uint32_t> seq;
  std::string psk_file;
  std::uint64_t period = 30;
  std::optional<std::uint64_t> at;
  bool print_seq = false;
  std::optional<std::string> send;
  int timeout_ms = 2000;

  app.add_option("host", host, "Numeric IPv4 or IPv6 address")->required();
  app.add_option("port", port, "TCP port")->required();
  auto* seq_opt = app.add_option("--seq", seq, "Sequence number for the SYN (not 0)");
  auto* psk_opt = app.add_option("--psk-file", psk_file,
                                 "Derive the knock value from the PSK in this file "
                                 "(one trailing line feed is ignored)")
                      ->check(CLI::ExistingFile);
  seq_opt->excludes(psk_opt);
  app.add_option("--period", period, "Knock period in seconds, for --psk-file")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86400}))
      ->needs(psk_opt);
  app.add_option("--at", at, "Derive for this time (seconds since the epoch) instead of now")
      ->needs(psk_opt);
  app.add_flag("--print-seq", print_seq, "Print the sequence number and exit without connecting");
  app.add_option("--send", send, "Send this text and a line feed, print the answer");
  app.add_option("--timeout", timeout_ms, "Milliseconds to wait for the connection and the answer")
      ->check(CLI::Range(1, 600000));
  app.footer(
      "Without --seq or --psk-file the kernel chooses the sequence number, as for any client.\n"
      "Exit status: 0 connected, 1 failure, 2 usage, 3 refused, 4 timed out,\n"
      "5 connected but no answer to --send.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kUsage;
  }

  if (!psk_file.empty()) {
    auto psk = read_psk(psk_file);
    if (!psk) return kFailure;
    auto key = brimvale::KnockKey::create(*psk, port, period);
    OPENSSL_cleanse(psk->data(), psk->size());
    auto value = key ? key->value_at(at.value_or(now_secs()))
                     : std::expected<std::uint32_t, brimvale::Error>(std::unexpected(key.error()));
    if (!value) {
      std::fprintf(stderr, "%s\n", value.error().display().c_str());
      return kFailure;
    }
    seq = *value;
  }
  if (print_seq) {
    if (!seq) {
      std::fprintf(stderr, "--print-seq needs --seq or --psk-file\n");
      return kUsage;
    }
    std::printf("%u\n", *seq);
    return kConnected;
  }

  sockaddr_storage addr{};
  auto addr_len = parse_address(host, port, addr);
  if (!addr_len) {
    std::fprintf(stderr, "not a numeric IPv4 or IPv6 address: %s\n", host.c_str());
    return kUsage;
  }

  UniqueFd fd;
  if (seq) {
    auto prepared = brimvale::prepare_sequence_socket(addr.ss_family, *seq);
    if (!prepared) {
      std::fprintf(stderr, "%s\n", prepared.error().display().c_str());
      return kFailure;
    }
    fd = std::move(*prepared);
  } else {
    fd = UniqueFd(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
      return kFailure;
    }
  }

  const std::chrono::milliseconds timeout(timeout_ms);
  auto connected =
      brimvale::connect_socket(fd, reinterpret_cast<const sockaddr*>(&addr), *addr_len, timeout);
  if (!connected) {
    std::fprintf(stderr, "%s\n", connected.error().display().c_str());
    switch (connected.error().os_code()) {
      case ECONNREFUSED:
        return kRefused;
      case ETIMEDOUT:
        return kTimedOut;
      default:
        return kFailure;
    }
  }
  if (!send) return kConnected;

  std::string line = *send + "\n";
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "send: %s\n", std::strerror(errno));
    return kFailure;
  }
  // Up to a line feed, EOF or the deadline.
  std::string answer = brimvale::testing::receive_until(
      fd.get(), [](const std::string& got) { return got.find('\n') != std::string::npos; },
      timeout);
  if (answer.empty()) {
    std::fprintf(stderr, "connected, but no answer within %d ms\n", timeout_ms);
    return kNoAnswer;
  }
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  return kConnected;
}
