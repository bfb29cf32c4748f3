#include "memory_bench_breakdown.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench_fixture.h"
#include "firewall/names.h"
#include "support/temp_dir.h"

namespace brimvale::bench {
namespace {

/// The words of a command line: "add rule inet brimvale port_22 ..." gives
/// the verb, the kind and, after the table, the object's name.
struct Command {
  std::string_view verb, kind, name;
};

Command command_of(std::string_view line) {
  Command c;
  std::string_view* words[] = {&c.verb, &c.kind, nullptr, nullptr, &c.name};
  for (std::string_view* word : words) {
    const std::size_t end = std::min(line.find(' '), line.size());
    if (word != nullptr) *word = line.substr(0, end);
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  return c;
}

/// A chain's name without the port at its end: the kind of chain.
std::string_view stem(std::string_view name) {
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  return name;
}

/// Whether a port owns the object of that name ("port_22").
bool port_owned(std::string_view name) { return stem(name) != name; }

bool declares(const Command& c) {
  return c.kind == "table" || c.kind == "set" || c.kind == "map" || c.kind == "chain";
}

/// Which lines of the text a part holds.
using Keep = std::function<bool(const Command&, std::string_view)>;

std::string lines_where(const std::string& text, const Keep& keep) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!keep(command_of(line), line)) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

/// The peak resident memory of `nft -f path` in KiB, or nullopt when it
/// failed.
std::optional<long> nft_file_peak_kib(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::execlp("nft", "nft", "-f", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return usage.ru_maxrss;
}

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

bool print_breakdown(int n) {
  auto planned = planned_start_up(n);
  if (!planned) {
    std::fprintf(stderr, "breakdown: %s\n", planned.error().c_str());
    return false;
  }
  const std::string text = *planned + '\n';
  struct Part {
    std::string name;
    Keep keep;
  };
  std::vector<Part> parts = {
      {"the whole text", [](const Command&, std::string_view) { return true; }},
      {"the table, sets and chains alone",
       [](const Command& c, std::string_view) { return declares(c); }},
      {"those and the elements",
       [](const Command& c, std::string_view) { return declares(c) || c.kind == "element"; }},
  };
  std::set<std::string_view> stems;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const Command c = command_of(std::string_view(text.data() + at, end - at));
    if (c.kind == "rule" && port_owned(c.name)) stems.insert(stem(c.name));
    at = end + 1;
  }
  for (std::string_view chains : stems) {
    parts.push_back({fmt::format("those and the rules of the chains {}P", chains),
                     [chains](const Command& c, std::string_view) {
                       return declares(c) || (c.kind == "rule" && stem(c.name) == chains);
                     }});
  }
  // What sharing the other chains of a port across ports saves at most:
  // they go with their rules and the map elements that jump to them.
  const std::string port_chains(nft::kPortChain.prefix);
  parts.push_back({fmt::format("without the chains of a port other than {}P", port_chains),
                   [&](const Command& c, std::string_view line) {
                     if ((c.kind == "chain" || c.kind == "rule") && port_owned(c.name)) {
                       return stem(c.name) == port_chains;
                     }
                     return !(c.kind == "element" && c.name != nft::kPortsMap &&
                              line.find(": jump ") != std::string_view::npos);
                   }});

  std::printf(
      "where the start-up's peak goes at %d ports: the peak resident memory (max RSS) of one "
      "`nft -f` of the planned start-up text, and of parts of it, on an empty table\n\n"
      "| text | commands | bytes | nft -f peak |\n|---|---:|---:|---:|\n",
      n);
  const testing::TempDir dir;
  for (const Part& part : parts) {
    const std::string body = lines_where(text, part.keep);
    const auto path = dir.write("part.nft", body);
    if (!reset_table()) return false;
    const auto peak = nft_file_peak_kib(path.string());
    if (!peak) {
      std::fprintf(stderr, "breakdown: nft -f of %s failed\n", part.name.c_str());
      return false;
    }
    std::printf("| %s | %zu | %zu | %.1f MiB |\n", part.name.c_str(), count_lines(body),
                body.size(), static_cast<double>(*peak) / 1024);
    std::fflush(stdout);
  }
  std::printf("\n");
  return reset_table();
}

}  // namespace brimvale::bench
