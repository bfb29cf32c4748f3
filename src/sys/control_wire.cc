/*
 * Turns control requests and replies into text and back. encode_request writes one of four request
 * lines. decode_request splits a line on single spaces, refuses empty words and bytes outside
 * printable ASCII, then picks the request by word count and first word. A reply is a verdict word,
 * a line feed and the body unchanged; decode_reply splits at the first line feed only.
 */
#include "sys/control_wire.h"

#include <vector>

#include "sys/decimal.h"

namespace brimvale {

std::string encode_request(const ControlRequest& request) {
  if (request.kind == ControlRequest::Kind::Status) {
    return request.banned ? "status banned\n" : "status\n";
  }
  std::string line = "unban " + request.address;
  if (request.port) line += " " + std::to_string(*request.port);
  return line + "\n";
}

std::expected<ControlRequest, Error> decode_request(std::string_view line) {
  // Only one trailing line feed goes, so "status\r\n" keeps its "\r", which the printable check
  // below refuses.
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    // A leading space or two spaces in a row give an empty word here.
    if (word.empty()) return std::unexpected(Error::usage("malformed request: empty word"));
    for (unsigned char c : word) {
      // This range excludes space, control bytes and every byte above 0x7e, so non-ASCII text is
      // refused.
      if (c < 0x21 || c > 0x7e) {
        return std::unexpected(Error::usage("malformed request: not printable text"));
      }
    }
    words.push_back(word);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
    // A trailing space leaves nothing after it: "status " fails here, not as an unknown request.
    if (line.empty()) return std::unexpected(Error::usage("malformed request: empty word"));
  }
  // A default ControlRequest is Status with banned false.
  if (words.size() == 1 && words[0] == "status") return ControlRequest{};
  if (words.size() == 2 && words[0] == "status" && words[1] == "banned") {
    return ControlRequest{.kind = ControlRequest::Kind::Status, .address = {}, .port = {},
                          .banned = true};
  }
  // The address word is taken as written; only its printable bytes were checked.
  if (!words.empty() && words[0] == "unban" && (words.size() == 2 || words.size() == 3)) {
    ControlRequest request{.kind = ControlRequest::Kind::Unban,
                           .address = std::string(words[1]),
                           .port = std::nullopt,
                           .banned = false};
    if (words.size() == 3) {
      const auto port = decimal(words[2], 0xffff);
      // decimal caps the value at 0xffff, and zero is refused apart: "0" and "70000" both fail.
      if (!port || *port == 0) {
        return std::unexpected(Error::usage("malformed request: port is not a number from 1 to 65535"));
      }
      request.port = static_cast<std::uint16_t>(*port);
    }
    return request;
  }
  return std::unexpected(Error::usage("unknown request"));
}

namespace {
constexpr std::string_view verdict_word(ControlReply::Verdict verdict) {
  switch (verdict) {
    case ControlReply::Verdict::Ok:
      return "ok";
    case ControlReply::Verdict::Refused:
      return "refused";
    case ControlReply::Verdict::Failed:
      return "error";
  }
  // Reached only for a value outside the three named verdicts.
  return "error";
}
}  // namespace

std::string encode_reply(const ControlReply& reply) {
  return std::string(verdict_word(reply.verdict)) + "\n" + reply.body;
}

std::expected<ControlReply, Error> decode_reply(std::string_view text) {
  // A body with line feeds of its own survives, since only the first splits; "ok\n" gives an empty
  // body.
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    return std::unexpected(Error::runtime("the daemon's reply is cut short or malformed"));
  }
  const std::string_view word = text.substr(0, nl);
  for (auto verdict : {ControlReply::Verdict::Ok, ControlReply::Verdict::Refused,
                       ControlReply::Verdict::Failed}) {
    // Matching through verdict_word keeps decoding the inverse of encode_reply: "error" maps back
    // to Failed.
    if (word == verdict_word(verdict)) {
      return ControlReply{.verdict = verdict, .body = std::string(text.substr(nl + 1))};
    }
  }
  return std::unexpected(Error::runtime("the daemon's reply is cut short or malformed"));
}

}  // namespace brimvale
