// The control socket's request lines and replies, both ways.
#include "sys/control_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brimvale {
namespace {

// Each case is checked both ways: encoding must give the exact line, and decoding that line, with
// or without its final line feed, must give back an equal request. The first case expects a
// default ControlRequest to encode as plain "status".
TEST(ControlRequestTest, EncodesAndDecodesEveryKind) {
  struct Case {
    ControlRequest request;
    std::string line;
  };
  // An absent port leaves out the third word, and the IPv6 case shows that colons inside the
  // address do not split it from the port, which follows after a space.
  const Case cases[] = {
      {ControlRequest{}, "status\n"},
      {ControlRequest{.kind = ControlRequest::Kind::Status, .address = {}, .port = {}, .banned = true},
       "status banned\n"},
      {ControlRequest{.kind = ControlRequest::Kind::Unban, .address = "192.0.2.7", .port = {}},
       "unban 192.0.2.7\n"},
      {ControlRequest{.kind = ControlRequest::Kind::Unban, .address = "2001:db8::1", .port = 22},
       "unban 2001:db8::1 22\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(encode_request(c.request), c.line);
    auto decoded = decode_request(c.line);
    // ASSERT returns from the whole test body, so a decode failure here leaves the later cases
    // unchecked.
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, c.request);
    // The daemon reads the line without its line feed.
    auto bare = decode_request(std::string_view(c.line).substr(0, c.line.size() - 1));
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, c.request);
  }
}

// Every refusal must be a usage error. Wrong keywords and wrong word counts share "unknown
// request". A port outside 1 to 65535 (0 and 65536 sit just outside it), an empty word from a
// doubled or trailing space, and a tab or non-ASCII byte each get their own text.
TEST(ControlRequestTest, RefusesMalformedLines) {
  struct Case {
    std::string line;
    std::string display;
  };
  const Case cases[] = {
      {"", "unknown request"},
      {"statuses", "unknown request"},
      {"status now", "unknown request"},
      {"status banned now", "unknown request"},
      {"unban", "unknown request"},
      {"unban 192.0.2.7 22 80", "unknown request"},
      {"unban 192.0.2.7 0", "malformed request: port is not a number from 1 to 65535"},
      {"unban 192.0.2.7 65536", "malformed request: port is not a number from 1 to 65535"},
      {"unban 192.0.2.7 2x", "malformed request: port is not a number from 1 to 65535"},
      {"unban  192.0.2.7", "malformed request: empty word"},
      {"status ", "malformed request: empty word"},
      {"unban 192.0.2.7\t22", "malformed request: not printable text"},
      {std::string("unban \xc3\xa9"), "malformed request: not printable text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto decoded = decode_request(c.line);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is_usage());
    EXPECT_EQ(decoded.error().display(), c.display);
  }
}

// The Failed verdict is spelled "error" on the wire. The verdict takes the first line and the body
// follows verbatim, so an empty body leaves just "ok\n".
TEST(ControlReplyTest, EncodesAndDecodesEveryVerdict) {
  struct Case {
    ControlReply reply;
    std::string text;
  };
  const Case cases[] = {
      {ControlReply{.verdict = ControlReply::Verdict::Ok, .body = "{\"a\": 1}\n"}, "ok\n{\"a\": 1}\n"},
      {ControlReply{.verdict = ControlReply::Verdict::Ok, .body = ""}, "ok\n"},
      {ControlReply{.verdict = ControlReply::Verdict::Refused, .body = "no\n"}, "refused\nno\n"},
      {ControlReply{.verdict = ControlReply::Verdict::Failed, .body = "broken\n"}, "error\nbroken\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_reply(c.reply), c.text);
    auto decoded = decode_reply(c.text);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, c.reply);
  }
  // A verdict without its line feed, an unknown word and the wrong letter case are all refused
  // alike, with one message.
  for (std::string_view bad : {"", "ok", "maybe\nbody", "OK\n"}) {
    SCOPED_TRACE(bad);
    auto decoded = decode_reply(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().display(), "the daemon's reply is cut short or malformed");
  }
}

}  // namespace
}  // namespace brimvale
