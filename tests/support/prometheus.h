// A reader of Prometheus' text exposition format (0.0.4), strict enough to
// check what `status --prometheus` writes: every family announced by
// # HELP and # TYPE before its samples, each family once, names and labels
// well formed, label values escaped, values numbers.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::testing {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;  ///< values unescaped
  double value = 0;
};

struct PromFamily {
  std::string name;
  std::string type;  ///< counter, gauge, untyped, summary or histogram
  std::string help;  ///< unescaped
  std::vector<PromSample> samples;
};

/// The families of text, in order; the first line that breaks the format,
/// with its number, otherwise.
[[nodiscard]] std::expected<std::vector<PromFamily>, std::string> parse_prometheus(
    std::string_view text);

/// The value of the sample of family name whose labels are exactly labels.
std::optional<double> prom_value(const std::vector<PromFamily>& families, std::string_view name,
                                 const std::map<std::string, std::string>& labels);

/// Prometheus' own judgement of text: `promtool check metrics` (the format
/// and its naming conventions). Its complaints, or that promtool is not
/// installed (scripts/install-deps installs it), otherwise nothing.
[[nodiscard]] std::expected<void, std::string> promtool_check_metrics(std::string_view text);

}  // namespace brimvale::testing
