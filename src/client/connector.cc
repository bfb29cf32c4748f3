/*
 * Resolves a host into distinct IPv4 and IPv6 TCP endpoints, waits for a usable knock value, and
 * prepares one socket per endpoint carrying that value while CAP_NET_ADMIN is still held. It then
 * drops all capabilities and tries the prepared sockets in resolution order, returning the first
 * that connects together with the planned knock. Failures on earlier addresses go to the notes
 * stream; the last address's failure becomes the returned error, worded by connect_failure_text.
 */
#include "client/connector.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "client/capabilities.h"
#include "sys/privileges.h"
#include "base/error.h"

namespace brimvale::knock {

namespace {

// Lets a unique_ptr call freeaddrinfo on every return path once getaddrinfo has succeeded.
struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Gives "ADDRESS port N"; a family other than IPv4 or IPv6 yields "? port 0".
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (address->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return fmt::format("{} port {}", text, port);
}

// endpoint points into the endpoint vector of open_knocked_connection, which is not changed while
// these sockets are tried.
struct PreparedSocket {
  const Endpoint* endpoint;
  UniqueFd fd;
};

}  // namespace

std::expected<std::vector<Endpoint>, Error> resolve(const std::string& host,
                                                         std::uint16_t port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // No AI_ADDRCONFIG: it hides ::1 and 127.0.0.1 on a host whose only
  // interface is loopback, which is exactly where a local test runs.
  hints.ai_flags = AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno, so the OS error is shown instead of gai_strerror's
    // text.
    std::string reason = rc == EAI_SYSTEM ? Error::last_os().display() : gai_strerror(rc);
    return std::unexpected(
        Error::runtime(fmt::format("cannot resolve host '{}': {}", host, reason)));
  }
  std::unique_ptr<addrinfo, AddrinfoFree> list(raw);

  std::vector<Endpoint> endpoints;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // An address longer than sockaddr_storage is skipped so the copy below stays inside the
    // endpoint's buffer.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint endpoint;
    std::memcpy(&endpoint.address, ai->ai_addr, ai->ai_addrlen);
    endpoint.length = ai->ai_addrlen;
    endpoint.family = ai->ai_family;
    endpoint.text = address_text(ai->ai_addr);
    // An address already listed, with the same length and bytes, is dropped, keeping the first
    // one's place in the order.
    bool seen = false;
    for (const Endpoint& other : endpoints) {
      seen = seen || (other.length == endpoint.length &&
                      std::memcmp(&other.address, &endpoint.address, endpoint.length) == 0);
    }
    if (!seen) endpoints.push_back(std::move(endpoint));
  }
  // The message names the family asked for, e.g. "no IPv6 address" under -6.
  if (endpoints.empty()) {
    return std::unexpected(Error::runtime(
        fmt::format("cannot resolve host '{}': no {} address", host,
                    family == AF_INET    ? "IPv4"
                    : family == AF_INET6 ? "IPv6"
                                         : "IPv4 or IPv6")));
  }
  return endpoints;
}

std::string connect_failure_text(const Endpoint& endpoint, const Error& error,
                                 std::chrono::seconds timeout) {
  // Timeouts and refusals are worded as a possibly refused knock, since a refused knock can
  // produce either; any other error is shown as it is.
  if (error.os_code() == ETIMEDOUT) {
    return fmt::format(
        "connecting to {} timed out after {} s: the knock may have been refused "
        "(wrong PSK, port or period, or its value already used) or the clocks may differ; "
        "your address may be limited or banned after too many refused attempts",
        endpoint.text, timeout.count());
  }
  if (error.os_code() == ECONNREFUSED) {
    return fmt::format(
        "connecting to {} was refused ({}): the knock may have been refused (wrong PSK, "
        "port or period, or its value already used), the clocks may differ, or nothing "
        "listens there",
        endpoint.text, Error::os(ECONNREFUSED).display());
  }
  return fmt::format("connecting to {} failed: {}", endpoint.text, error.display());
}

std::expected<KnockedConnection, Error> open_knocked_connection(
    const KnockKey& key, const ConnectOptions& options, std::ostream& notes) {
  auto endpoints = resolve(options.host, options.port, options.family);
  if (!endpoints) return std::unexpected(endpoints.error());

  auto value_at = [&key](std::uint64_t t) { return key.value_at(t); };
  // The plan may wait for a later period when this period's value is 0 or value_used reports it
  // spent, unless no_wait is set.
  auto planned = wait_for_knock(value_at, key.period(), options.host, options.port,
                                options.value_used, options.no_wait, options.clock, notes);
  if (!planned) return std::unexpected(planned.error());
  if (options.verbose) {
    notes << describe_knock(*planned) << "\n";
    notes.flush();
  }

  // Every socket is prepared before the capability goes, since a later
  // address can only be tried with a socket that already carries the value.
  std::vector<PreparedSocket> prepared;
  std::string last_failure;
  for (const Endpoint& endpoint : *endpoints) {
    auto fd = prepare_sequence_socket(endpoint.family, planned->value);
    if (fd) {
      prepared.push_back(PreparedSocket{&endpoint, std::move(*fd)});
      continue;
    }
    // EPERM means the capability is missing: capabilities are dropped, with that result ignored,
    // and the fixed message is returned without trying further addresses.
    if (fd.error().os_code() == EPERM) {
      (void)drop_all_capabilities();
      return std::unexpected(Error::runtime(kNeedsNetAdmin));
    }
    // Other preparation failures are noted and skipped; the last one becomes the error if no
    // socket could be prepared.
    last_failure = fmt::format("cannot prepare a socket for {}: {}", endpoint.text,
                               fd.error().display());
    notes << "brimvale-knock: " << last_failure << "\n";
  }

  // Capabilities are dropped before any connection attempt and before the empty case returns.
  if (auto dropped = drop_all_capabilities(); !dropped) {
    return std::unexpected(
        Error::runtime(fmt::format("cannot drop capabilities: {}", dropped.error().display())));
  }
  if (prepared.empty()) {
    return std::unexpected(Error::runtime(last_failure));
  }

  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const Endpoint& endpoint = *prepared[i].endpoint;
    auto connected =
        connect_socket(prepared[i].fd, reinterpret_cast<const sockaddr*>(&endpoint.address),
                       endpoint.length,
                       std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
    if (connected) return KnockedConnection{std::move(prepared[i].fd), *planned};
    std::string text = connect_failure_text(endpoint, connected.error(), options.timeout);
    // Only the final address's failure is returned; earlier ones are noted with a hint that the
    // next address follows.
    if (i + 1 == prepared.size()) return std::unexpected(Error::runtime(text));
    notes << "brimvale-knock: " << text << "; trying the next address\n";
    notes.flush();
  }
  return std::unexpected(Error::runtime("no address to connect to"));
}

}  // namespace brimvale::knock
