#include "support/prometheus.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/child_process.h"

namespace brimvale::testing {
namespace {

bool metric_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
                    (i > 0 && std::isdigit(static_cast<unsigned char>(c)));
    if (!ok) return false;
  }
  return true;
}

bool label_name(std::string_view name) {
  return metric_name(name) && name.find(':') == std::string_view::npos &&
         !name.starts_with("__");
}

std::optional<double> number(std::string_view text) {
  if (text == "+Inf" || text == "-Inf" || text == "NaN") return 0;
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

/// Reads `{a="x",b="y"}` at text's start; moves text past it.
std::optional<std::map<std::string, std::string>> labels(std::string_view& text) {
  std::map<std::string, std::string> out;
  if (!text.starts_with('{')) return out;
  text.remove_prefix(1);
  while (!text.starts_with('}')) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name(text.substr(0, eq));
    if (!label_name(name) || out.contains(name)) return std::nullopt;
    text.remove_prefix(eq + 1);
    if (!text.starts_with('"')) return std::nullopt;
    text.remove_prefix(1);
    std::string value;
    for (;;) {
      if (text.empty()) return std::nullopt;
      const char c = text.front();
      text.remove_prefix(1);
      if (c == '"') break;
      if (c == '\n') return std::nullopt;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (text.empty()) return std::nullopt;
      const char escaped = text.front();
      text.remove_prefix(1);
      if (escaped == '\\') {
        value += '\\';
      } else if (escaped == '"') {
        value += '"';
      } else if (escaped == 'n') {
        value += '\n';
      } else {
        return std::nullopt;
      }
    }
    out[name] = std::move(value);
    if (text.starts_with(',')) {
      text.remove_prefix(1);
    } else if (!text.starts_with('}')) {
      return std::nullopt;
    }
  }
  text.remove_prefix(1);
  return out;
}

bool belongs(std::string_view sample, const PromFamily& family) {
  if (sample == family.name) return true;
  if (family.type != "summary" && family.type != "histogram") return false;
  for (std::string_view suffix : {"_sum", "_count", "_bucket"}) {
    if (sample.size() == family.name.size() + suffix.size() && sample.starts_with(family.name) &&
        sample.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::vector<PromFamily>, std::string> parse_prometheus(std::string_view text) {
  std::vector<PromFamily> families;
  std::set<std::string> seen_families;
  std::set<std::pair<std::string, std::map<std::string, std::string>>> seen_samples;
  std::optional<std::string> help_for;
  std::string help;
  if (!text.empty() && !text.ends_with('\n')) return std::unexpected("the text does not end in a line feed");
  int number_of_line = 0;
  while (!text.empty()) {
    ++number_of_line;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const auto fail = [&](std::string_view why) {
      return std::unexpected("line " + std::to_string(number_of_line) + ": " + std::string(why) +
                             ": " + std::string(line));
    };
    if (line.starts_with("# HELP ")) {
      std::string_view rest = line.substr(7);
      const std::size_t space = rest.find(' ');
      const std::string name(rest.substr(0, space));
      if (!metric_name(name)) return fail("bad metric name");
      if (seen_families.contains(name)) return fail("family given twice");
      help_for = name;
      help.clear();
      std::string_view raw = space == std::string_view::npos ? "" : rest.substr(space + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == 'n')) {
          help += raw[i + 1] == 'n' ? '\n' : '\\';
          ++i;
        } else {
          help += raw[i];
        }
      }
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::string_view rest = line.substr(7);
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos) return fail("no type");
      const std::string name(rest.substr(0, space));
      const std::string type(rest.substr(space + 1));
      if (!help_for || *help_for != name) return fail("# TYPE without its # HELP just before");
      if (type != "counter" && type != "gauge" && type != "untyped" && type != "summary" &&
          type != "histogram") {
        return fail("unknown type");
      }
      families.push_back(PromFamily{name, type, help, {}});
      seen_families.insert(name);
      help_for.reset();
      continue;
    }
    if (line.starts_with('#')) continue;  // a comment
    if (line.empty()) return fail("empty line");
    if (help_for) return fail("# HELP without # TYPE");
    std::size_t name_end = 0;
    while (name_end < line.size() && line[name_end] != '{' && line[name_end] != ' ') ++name_end;
    const std::string name(line.substr(0, name_end));
    if (!metric_name(name)) return fail("bad metric name");
    if (families.empty() || !belongs(name, families.back())) {
      return fail("sample outside its family");
    }
    std::string_view rest = line.substr(name_end);
    auto parsed_labels = labels(rest);
    if (!parsed_labels) return fail("bad labels");
    if (!rest.starts_with(' ')) return fail("no value");
    rest.remove_prefix(1);
    // An optional timestamp may follow the value.
    const std::string_view value_text = rest.substr(0, rest.find(' '));
    const auto value = number(value_text);
    if (!value) return fail("value is not a number");
    if (families.back().type == "counter" && *value < 0) return fail("negative counter");
    if (!seen_samples.insert({name, *parsed_labels}).second) return fail("sample given twice");
    families.back().samples.push_back(PromSample{name, std::move(*parsed_labels), *value});
  }
  if (help_for) return std::unexpected("# HELP without # TYPE at the end");
  return families;
}

std::optional<double> prom_value(const std::vector<PromFamily>& families, std::string_view name,
                                 const std::map<std::string, std::string>& labels) {
  for (const PromFamily& family : families) {
    for (const PromSample& sample : family.samples) {
      if (sample.name == name && sample.labels == labels) return sample.value;
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> promtool_check_metrics(std::string_view text) {
  const std::filesystem::path promtool = BRIMVALE_PROMTOOL_PATH;
  if (promtool.empty() || !std::filesystem::exists(promtool)) {
    return std::unexpected("promtool is not installed: scripts/install-deps installs it");
  }
  auto child = Child::spawn({promtool.string(), "check", "metrics"},
                            ChildIo{.input = std::string(text)});
  if (!child) return std::unexpected(child.error());
  // Far above the few milliseconds it takes, for a busy machine.
  const auto status = (*child)->wait(60s);
  if (!status) return std::unexpected("promtool check metrics did not finish");
  if (*status != 0) {
    return std::unexpected(fmt::format("promtool check metrics: status {}: {}{}", *status,
                                       (*child)->out(), (*child)->err()));
  }
  return {};
}

}  // namespace brimvale::testing
