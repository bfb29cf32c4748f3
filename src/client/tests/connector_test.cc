// Name resolution and the texts of failed connects. Only numeric addresses
// are resolved here, which sends nothing over the network.

#include "client/connector.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brimvale::knock {
namespace {

// Gathers each endpoint's text in order, so a whole resolution can be compared with one vector of
// expected strings.
std::vector<std::string> texts(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> result;
  for (const Endpoint& endpoint : endpoints) result.push_back(endpoint.text);
  return result;
}

TEST(KnockResolve, KeepsTheFamilyAskedFor) {
  struct Case {
    std::string host;
    int family;
    std::vector<std::string> endpoints;  // empty: an error is expected
    std::string error;
  };
  // A numeric host keeps its own family under AF_UNSPEC and fails when the other family is asked
  // for. Only the "cannot resolve host" prefix is checked, since the resolver's own message
  // follows it.
  const Case cases[] = {
      {"127.0.0.1", AF_UNSPEC, {"127.0.0.1 port 2222"}, ""},
      {"::1", AF_UNSPEC, {"::1 port 2222"}, ""},
      {"fe80::1:2", AF_INET6, {"fe80::1:2 port 2222"}, ""},
      {"127.0.0.1", AF_INET6, {}, "cannot resolve host '127.0.0.1': "},
      {"::1", AF_INET, {}, "cannot resolve host '::1': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} family {}", c.host, c.family));
    auto endpoints = resolve(c.host, 2222, c.family);
    if (c.endpoints.empty()) {
      ASSERT_FALSE(endpoints) << fmt::format("{}", fmt::join(texts(*endpoints), ", "));
      EXPECT_TRUE(endpoints.error().display().starts_with(c.error)) << endpoints.error().display();
    } else {
      ASSERT_TRUE(endpoints) << endpoints.error().display();
      EXPECT_EQ(texts(*endpoints), c.endpoints);
      EXPECT_EQ((*endpoints)[0].family, c.host.find(':') == std::string::npos ? AF_INET : AF_INET6);
    }
  }
}

TEST(KnockConnectFailure, SaysWhatARefusedKnockLooksLike) {
  Endpoint endpoint;
  endpoint.text = "192.0.2.7 port 22";
  struct Case {
    int code;
    std::string text;
  };
  // Only ETIMEDOUT and ECONNREFUSED add the hint about a refused knock. The timeout text shows the
  // 10 s passed as the last argument, and the refusal text keeps the OS message with its error
  // number. Any other code gets the plain "failed: connect: ..." form.
  const Case cases[] = {
      {ETIMEDOUT,
       "connecting to 192.0.2.7 port 22 timed out after 10 s: the knock may have been refused "
       "(wrong PSK, port or period, or its value already used) or the clocks may differ; your "
       "address may be limited or banned after too many refused attempts"},
      {ECONNREFUSED,
       "connecting to 192.0.2.7 port 22 was refused (Connection refused (os error 111)): the "
       "knock may have been refused (wrong PSK, port or period, or its value already used), the "
       "clocks may differ, or nothing listens there"},
      {ENETUNREACH,
       "connecting to 192.0.2.7 port 22 failed: connect: Network is unreachable (os error 101)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(connect_failure_text(endpoint, Error::socket("connect", c.code), std::chrono::seconds(10)), c.text);
  }
}

}  // namespace
}  // namespace brimvale::knock
