// A CommandRunner that records the command texts it is given and answers
// from a script, for checking what the firewall sends without a kernel.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "firewall/runner.h"

namespace brimvale::nft::testing {

class RecordingRunner : public CommandRunner {
 public:
  /// Commands beginning with prefix get result. The latest matching script
  /// wins; times limits how often it answers (-1: always), after which the
  /// next older match or the default (empty output) applies.
  void script(std::string prefix, std::expected<std::string, Error> result, int times = -1) {
    scripts_.push_back(Script{std::move(prefix), std::move(result), times});
  }
  void script(std::string prefix, Error error, int times = -1) {
    script(std::move(prefix), std::expected<std::string, Error>(std::unexpect, std::move(error)),
           times);
  }

  std::expected<std::string, Error> run_command(const std::string& cmd) override {
    commands_.emplace_back(cmd);
    return answer(cmd);
  }
  std::expected<std::string, Error> run_json_listing(
      std::string_view cmd, Elements elements = Elements::Listed) override {
    const std::string recorded =
        (elements == Elements::LeftOut ? "terse json: " : "json: ") + std::string(cmd);
    commands_.push_back(recorded);
    return answer(recorded);
  }

  /// Counts the renewals: what the runner keeps is let go of.
  void renew() override { ++renewals_; }
  int renewals() const { return renewals_; }

  /// The texts received, in order; listings are prefixed with "json: " (or
  /// "terse json: " when they leave the elements out).
  const std::vector<std::string>& commands() const { return commands_; }
  void clear_recording() { commands_.clear(); }

 private:
  struct Script {
    std::string prefix;
    std::expected<std::string, Error> result;
    int remaining;
  };

  std::expected<std::string, Error> answer(std::string_view cmd) {
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
      if (it->remaining == 0 || !cmd.starts_with(it->prefix)) continue;
      if (it->remaining > 0) --it->remaining;
      return it->result;
    }
    return std::string();
  }

  std::vector<Script> scripts_;
  std::vector<std::string> commands_;
  int renewals_ = 0;
};

}  // namespace brimvale::nft::testing
