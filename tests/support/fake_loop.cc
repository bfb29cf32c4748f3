/*
 * Builds FakeLoop's script and its service notifications. Each helper turns a test's intent into a
 * Line with a due condition, an action and a Wake kind. act_at_wait runs the due lines at the
 * start of each wait, and each line runs at most once. ready and reloading track whether a reload
 * is under way, which is what exit_once_reloaded and exit_during_reload test for.
 */
#include "support/fake_loop.h"

#include <fstream>
#include <utility>

namespace brimvale::testing {

void FakeLoop::at_wait(int n, std::function<void()> act, Wake wake) {
  // waits_ is read when the condition is checked; wait_ms has already incremented it, so the first
  // wait matches n = 1.
  script_.push_back({[this, n] { return waits_ == n; }, std::move(act), wake});
}

void FakeLoop::once(std::function<bool()> condition, std::function<void()> act, Wake wake) {
  script_.push_back({std::move(condition), std::move(act), wake});
}

void FakeLoop::reload_at_first_wait(std::optional<std::string> text, Wake wake) {
  reload_at_wait(1, std::move(text), wake);
}

void FakeLoop::reload_at_wait(int n, std::optional<std::string> text, Wake wake) {
  at_wait(
      n,
      [this, text = std::move(text)] {
        // With nullopt the file is left untouched; otherwise it is truncated and rewritten in
        // full.
        if (text) std::ofstream(config_path, std::ios::binary | std::ios::trunc) << *text;
        // flags_ is set by act_at_wait before any line acts, so it points at the flags of the
        // current wait.
        flags_->reload_requested = true;
      },
      wake);
}

void FakeLoop::exit_when(std::function<bool()> due, Wake wake) {
  once(std::move(due), [this] { flags_->exit_requested = true; }, wake);
}

void FakeLoop::exit_at_wait(int n, Wake wake) {
  exit_when([this, n] { return waits_ == n; }, wake);
}

void FakeLoop::exit_once_reloaded() {
  exit_when([this] { return reloads_over_ > 0; }, Wake::AtEnd);
}

void FakeLoop::exit_during_reload() {
  exit_when([this] { return reloading_; }, Wake::Early);
}

void FakeLoop::exit_once(std::function<bool()> condition) {
  exit_when(std::move(condition), Wake::AtEnd);
}

void FakeLoop::change_at_wait(int n, ForeignChange change) {
  RulesetNews told;
  told.changes.push_back(std::move(change));
  news_at_wait(n, std::move(told));
}

void FakeLoop::lost_events_at_wait(int n) {
  RulesetNews told;
  told.lost = true;
  news_at_wait(n, std::move(told));
}

void FakeLoop::news_at_wait(int n, RulesetNews told) {
  at_wait(
      n,
      [this, told = std::move(told)] { news = told; },
      Wake::Early);
}

bool FakeLoop::act_at_wait(SignalFlags& flags) {
  flags_ = &flags;
  // on_wait runs first; every due line still runs even once early is already true.
  bool early = on_wait(waits_);
  for (Line& line : script_) {
    if (line.done || !line.due()) continue;
    line.done = true;
    line.act();
    early = early || line.wake == Wake::Early;
  }
  return early;
}

void FakeLoop::ready(std::string_view status) {
  events.push_back(fmt::format("notify READY=1\nSTATUS={}", status));
  // Only a READY=1 that follows RELOADING=1 counts as a finished reload; the first READY=1 does
  // not.
  if (reloading_) ++reloads_over_;
  reloading_ = false;
}

void FakeLoop::reloading() {
  events.emplace_back("notify RELOADING=1");
  reloading_ = true;
}

}  // namespace brimvale::testing
