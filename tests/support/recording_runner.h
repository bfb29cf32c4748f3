// A fake of the nft command runner for tests: records every command text
// with the output flags in force, and answers with scripted results chosen by
// command prefix (default: success with empty output).
//
//   RecordingFactory nft;
//   nft.script("list set ", Error::nftables("No such file or directory"));
//   nft::Firewall firewall(nft);
//   ASSERT_TRUE(firewall.setup_port(22, 50, false, 16));
//   EXPECT_EQ(nft.commands(), (std::vector<std::string>{...}));
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "firewall/runner.h"

namespace brimvale::nft::testing {

/// One command as the fake received it.
struct RecordedCommand {
  std::size_t runner = 0;  ///< index of the runner, from 0, in creation order
  std::string text;
  bool handle_output = false;
  bool numeric_time_output = false;
};

class RecordingFactory : public RunnerFactory {
 public:
  /// Commands beginning with prefix get result. The latest matching script
  /// wins; times limits how often it answers (-1: always), after which the
  /// next older match or the default applies.
  void script(std::string prefix, std::expected<std::string, Error> result, int times = -1) {
    scripts_.push_back(Script{std::move(prefix), std::move(result), times});
  }

  /// The command with this index (counted from 0 across all runners) fails
  /// with error, whatever the scripts say.
  void fail_command(std::size_t index, Error error) {
    failures_.emplace_back(index, std::move(error));
  }

  /// Commands beginning with prefix fail with error.
  void script(std::string prefix, Error error, int times = -1) {
    script(std::move(prefix), std::expected<std::string, Error>(std::unexpect, std::move(error)),
           times);
  }

  /// The next create() calls fail with error (until cleared with nullopt).
  void fail_creation(std::optional<Error> error) { creation_error_ = std::move(error); }

  std::expected<std::unique_ptr<CommandRunner>, Error> create() override {
    if (creation_error_) return std::unexpected(*creation_error_);
    return std::unique_ptr<CommandRunner>(new Runner(*this, runners_created_++));
  }

  const std::vector<RecordedCommand>& recorded() const { return recorded_; }

  /// The command texts alone, in order, across all runners.
  std::vector<std::string> commands() const {
    std::vector<std::string> texts;
    for (const RecordedCommand& c : recorded_) texts.push_back(c.text);
    return texts;
  }

  std::size_t runners_created() const { return runners_created_; }
  std::size_t runners_alive() const { return runners_alive_; }

  /// Forgets the commands seen so far (scripts stay; fail_command indexes
  /// count afresh).
  void clear_recording() { recorded_.clear(); }

 private:
  struct Script {
    std::string prefix;
    std::expected<std::string, Error> result;
    int remaining;
  };

  class Runner : public CommandRunner {
   public:
    Runner(RecordingFactory& owner, std::size_t index) : owner_(owner), index_(index) {
      ++owner_.runners_alive_;
    }
    ~Runner() override { --owner_.runners_alive_; }

    std::expected<std::string, Error> run_command(std::string_view cmd) override {
      owner_.recorded_.push_back(
          RecordedCommand{index_, std::string(cmd), handle_output_, numeric_time_output_});
      return owner_.answer(cmd);
    }
    void enable_handle_output() override { handle_output_ = true; }
    void enable_numeric_time_output() override { numeric_time_output_ = true; }

   private:
    RecordingFactory& owner_;
    std::size_t index_;
    bool handle_output_ = false;
    bool numeric_time_output_ = false;
  };

  std::expected<std::string, Error> answer(std::string_view cmd) {
    for (const auto& [index, error] : failures_) {
      if (index + 1 == recorded_.size()) return std::unexpected(error);
    }
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
      if (it->remaining == 0 || cmd.substr(0, it->prefix.size()) != it->prefix) continue;
      if (it->remaining > 0) --it->remaining;
      return it->result;
    }
    return std::string();
  }

  std::vector<Script> scripts_;
  std::vector<RecordedCommand> recorded_;
  std::vector<std::pair<std::size_t, Error>> failures_;
  std::optional<Error> creation_error_;
  std::size_t runners_created_ = 0;
  std::size_t runners_alive_ = 0;
};

}  // namespace brimvale::nft::testing
