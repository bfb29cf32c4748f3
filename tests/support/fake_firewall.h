// A Firewall that keeps what the daemon core asked of it, in the core's own
// terms (ports, settings, values), and fails when told to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "firewall/firewall.h"

namespace brimvale::testing {

class FakeFirewall : public nft::Firewall {
 public:
  enum class Op { Apply, Repair, Publish, DeleteTable, HeldValues, Counters, Report, Unban };

  /// The next `times` calls of op fail with error (after any failures
  /// already queued for it).
  void fail(Op op, Error error, int times = 1) {
    for (int i = 0; i < times; ++i) failures_[op].push_back(error);
  }

  std::expected<void, Error> apply(const nft::Protection& want) override {
    calls_.push_back(Op::Apply);
    if (auto failed = take_failure(Op::Apply)) return std::unexpected(*failed);
    applied_.push_back(want);
    return {};
  }
  /// A repair commits (and is recorded with the applied protections) while
  /// the table is said to differ; with false, repairs find nothing to do.
  void set_differs(bool differs) { differs_ = differs; }

  std::expected<bool, Error> repair(const nft::Protection& want) override {
    calls_.push_back(Op::Repair);
    if (auto failed = take_failure(Op::Repair)) return std::unexpected(*failed);
    if (!differs_) return false;
    applied_.push_back(want);
    return true;
  }

  std::expected<void, Error> publish(std::span<const nft::Allowance> values) override {
    calls_.push_back(Op::Publish);
    if (auto failed = take_failure(Op::Publish)) return std::unexpected(*failed);
    std::vector<nft::Allowance> batch;
    for (const nft::Allowance& a : values) {
      if (a.timeout != 0) batch.push_back(a);
    }
    if (!batch.empty()) published_.push_back(std::move(batch));
    return {};
  }
  std::expected<void, Error> delete_table() override {
    calls_.push_back(Op::DeleteTable);
    if (auto failed = take_failure(Op::DeleteTable)) return std::unexpected(*failed);
    ++tables_deleted_;
    return {};
  }
  std::expected<std::vector<nft::HeldValue>, Error> held_values(
      const std::vector<std::uint16_t>& ports) override {
    calls_.push_back(Op::HeldValues);
    if (auto failed = take_failure(Op::HeldValues)) return std::unexpected(*failed);
    std::vector<nft::HeldValue> out;
    for (const nft::HeldValue& v : held_) {
      for (std::uint16_t port : ports) {
        if (v.port == port) out.push_back(v);
      }
    }
    return out;
  }

  /// Each port's counters, as counters() reports them: port -> (knocks
  /// accepted, attempts over the limit); ports not named count nothing.
  std::expected<std::vector<nft::PortStatus>, Error> counters(const nft::Protection& want) override {
    calls_.push_back(Op::Counters);
    if (auto failed = take_failure(Op::Counters)) return std::unexpected(*failed);
    std::vector<nft::PortStatus> out(want.ports.size());
    for (std::size_t i = 0; i < want.ports.size(); ++i) {
      out[i].state = nft::PortState::Protected;
      const auto found = counts_.find(want.ports[i].settings.port);
      if (found == counts_.end()) continue;
      out[i].knocks_accepted = found->second.first;
      out[i].limited_attempts = found->second.second;
    }
    for (std::size_t i = 0; i < want.ports.size(); ++i) {
      const auto found = refused_.find(want.ports[i].settings.port);
      if (found != refused_.end()) out[i].unknocked_refused = found->second;
    }
    return out;
  }
  void set_counts(std::uint16_t port, std::uint64_t knocks, std::uint64_t limited) {
    counts_[port] = {knocks, limited};
  }
  /// The port's count of refused attempts (those its refusal records tell).
  void set_refused_count(std::uint16_t port, std::uint64_t refused) { refused_[port] = refused; }

  std::expected<nft::TableReport, Error> report(const nft::Protection& want,
                                                nft::ReportScope scope) override {
    calls_.push_back(Op::Report);
    scopes_.push_back(scope);
    if (auto failed = take_failure(Op::Report)) return std::unexpected(*failed);
    nft::TableReport report = report_;
    report.ports.resize(want.ports.size());
    if (!scope.bans) {
      report.banned.reset();
      for (nft::PortStatus& port : report.ports) port.banned_sources.reset();
    } else {
      if (!report.banned) report.banned.emplace();
      // Each port's count, as the kernel's sets would give it.
      for (std::size_t i = 0; i < report.ports.size(); ++i) {
        if (report.ports[i].banned_sources) continue;
        const std::uint16_t port = want.ports[i].settings.port;
        report.ports[i].banned_sources = static_cast<std::uint64_t>(
            std::count_if(report.banned->begin(), report.banned->end(),
                          [&](const nft::BannedSource& b) { return b.port == port; }));
      }
    }
    return report;
  }
  /// The scope of every report asked for, in order.
  const std::vector<nft::ReportScope>& report_scopes() const { return scopes_; }
  /// A report in steps takes this many shares, and is made in the last of
  /// them, of what the fake holds then; 1: the whole report in the first.
  void set_report_shares(int shares) { report_shares_ = shares; }
  nft::ReportSteps begin_report(std::shared_ptr<const nft::WantedTable> wanted,
                                nft::ReportScope scope) override {
    return [this, wanted = std::move(wanted), scope, left = report_shares_]() mutable
               -> std::optional<std::expected<nft::TableReport, Error>> {
      if (--left > 0) return std::nullopt;
      return report(wanted->want, scope);
    };
  }
  std::expected<std::size_t, Error> unban(const AddressPrefix& source,
                                          std::optional<std::uint16_t> port) override {
    calls_.push_back(Op::Unban);
    if (auto failed = take_failure(Op::Unban)) return std::unexpected(*failed);
    std::size_t lifted = 0;
    if (!report_.banned) return lifted;
    std::erase_if(*report_.banned, [&](const nft::BannedSource& b) {
      const auto address = AddressPrefix::parse(b.source);
      const bool match = address && source.contains(*address) && (!port || b.port == *port);
      lifted += match;
      return match;
    });
    return lifted;
  }

  /// What report answers (its ports resized to those asked about).
  void set_report(nft::TableReport report) { report_ = std::move(report); }

  /// Used values the kernel is said to hold.
  void set_held(std::vector<nft::HeldValue> held) { held_ = std::move(held); }

  /// Every call, failed ones included, in order.
  const std::vector<Op>& calls() const { return calls_; }
  /// The protections applied with success, in order.
  const std::vector<nft::Protection>& applied() const { return applied_; }
  /// The batches published with success (values with time left only).
  const std::vector<std::vector<nft::Allowance>>& published() const { return published_; }
  int tables_deleted() const { return tables_deleted_; }

  void clear() {
    calls_.clear();
    applied_.clear();
    published_.clear();
    tables_deleted_ = 0;
  }

 private:
  std::optional<Error> take_failure(Op op) {
    auto& queue = failures_[op];
    if (queue.empty()) return std::nullopt;
    Error error = queue.front();
    queue.pop_front();
    return error;
  }

  std::map<Op, std::deque<Error>> failures_;
  std::vector<Op> calls_;
  std::vector<nft::Protection> applied_;
  std::vector<std::vector<nft::Allowance>> published_;
  std::vector<nft::HeldValue> held_;
  std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> counts_;
  std::map<std::uint16_t, std::uint64_t> refused_;
  int tables_deleted_ = 0;
  nft::TableReport report_;
  int report_shares_ = 1;
  std::vector<nft::ReportScope> scopes_;
  bool differs_ = true;
};

}  // namespace brimvale::testing
