// g++ 12 reports a false maybe-uninitialized inside libstdc++'s regex
// compiler when optimising with the sanitizers on; it must be silenced before
// <functional> is first included.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "firewall/reconcile.h"

#include <charconv>
#include <regex>

#include "base/logging.h"
#include "firewall/commands.h"

namespace brimvale::nft {

namespace {

// The six characters std::isspace accepts in the C locale, tested on the char directly, so no
// locale or sign of char is involved.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns the rest of the line after any leading blanks; an all-blank line gives an empty view.
std::string_view trim_leading_space(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  return line.substr(i);
}

/// A decimal number of digits only that fits the type.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  // Digits only, so a sign, a blank or a base prefix makes the text unreadable rather than being
  // skipped or accepted.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports result_out_of_range when the digits do not fit T, so "70000" read as a
  // std::uint16_t gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Strips every trailing 's' before reading the digits: "30s" gives 30, while "s" leaves nothing
// and gives nullopt.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  while (!text.empty() && text.back() == 's') text.remove_suffix(1);
  return parse_decimal<std::uint64_t>(text);
}

// Built once on first use; the pattern needs the line to end in the "# handle N" comment that
// handle output adds.
const std::regex& jump_pattern() {
  static const std::regex pattern(R"(^\s*tcp dport (\d{1,5}) jump port_\d{1,5}\s*#\s*handle (\d+)$)");
  return pattern;
}

// regex_match must cover the whole line. A port of five digits above 65535, such as 99999, matches
// the pattern but fails parse_decimal, so the line is not a jump.
std::optional<InputJump> read_jump(std::string_view line) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(line.begin(), line.end(), m, jump_pattern())) return std::nullopt;
  // Each group matched at least one digit, so its first iterator points into line and the view
  // spans exactly the captured digits.
  auto port = parse_decimal<std::uint16_t>(std::string_view(&*m[1].first, m[1].length()));
  auto handle = parse_decimal<std::uint64_t>(std::string_view(&*m[2].first, m[2].length()));
  if (!port || !handle) return std::nullopt;
  return InputJump{*port, *handle};
}

// substr clamps at the text's end, so a text shorter than prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// "a\r\n\nb" gives "a", "" and "b": empty lines in the middle are kept. A last line with no line
// feed is pushed as it is, carriage return included.
std::vector<std::string_view> listing_lines(std::string_view listing) {
  std::vector<std::string_view> lines;
  while (!listing.empty()) {
    const std::size_t lf = listing.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(listing);
      break;
    }
    std::string_view line = listing.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    listing.remove_prefix(lf + 1);
  }
  return lines;
}

// Every line that is not skipped and is not a readable jump rule, an empty line included, is kept
// in unexpected_lines.
InputChainListing parse_input_chain(std::string_view listing) {
  InputChainListing parsed;
  for (std::string_view line : listing_lines(listing)) {
    // Table and chain headers and their closing braces.
    if (line.find_first_of("{}") != std::string_view::npos) continue;
    // The base chain's own declaration.
    if (starts_with(trim_leading_space(line), "type ")) continue;
    if (auto jump = read_jump(line)) {
      parsed.jumps.push_back(*jump);
    } else {
      // Copied, because the parsed result holds strings and may outlive the listing text it came
      // from.
      parsed.unexpected_lines.emplace_back(line);
    }
  }
  return parsed;
}

// number counts every line, skipped ones included, so each row in unexpected is the line's own
// number in the listing, counting from 1.
SetListing parse_set_listing(std::string_view listing) {
  SetListing parsed;
  std::size_t number = 0;
  for (std::string_view line : listing_lines(listing)) {
    ++number;
    // Only a line whose last character is '{' is taken as a header, which is why handle output
    // must be off: a trailing handle comment would hide the brace.
    if (!line.empty() && line.back() == '{') continue;
    const std::string_view t = trim_leading_space(line);
    if (t == "}") continue;
    if (starts_with(t, "typeof ")) {
      // The length of "typeof " is 7; when a key repeats, the later line wins.
      parsed.type = std::string(t.substr(7));
    } else if (starts_with(t, "size ")) {
      // An unreadable value leaves the field nullopt, which set_matches then treats as a mismatch.
      parsed.size = parse_decimal<std::uint64_t>(t.substr(5));
    } else if (starts_with(t, "timeout ")) {
      parsed.timeout = parse_seconds(t.substr(8));
    } else if (starts_with(t, "gc-interval ")) {
      parsed.gc_interval = parse_seconds(t.substr(12));
    } else if (starts_with(t, "elements = ")) {
      continue;
    } else {
      parsed.unexpected.push_back(number);
    }
  }
  return parsed;
}

std::string join_rows(const std::vector<std::size_t>& rows) {
  std::string text;
  for (std::size_t row : rows) {
    if (!text.empty()) text += " ,";
    text += std::to_string(row);
  }
  return text;
}

// A field the listing lacked is nullopt and compares unequal to every value, so a partial listing
// never matches.
bool set_matches(const SetListing& listing, std::uint64_t size, std::uint64_t timeout,
                 std::uint64_t gc_interval) {
  return listing.type == "tcp sequence" && listing.size == size && listing.timeout == timeout &&
         listing.gc_interval == gc_interval;
}

std::expected<std::vector<InputJump>, Error> list_input_jumps(CommandRunner& runner) {
  // Handle output must be on before listing, or no line would carry the handle comment and
  // read_jump would reject every rule.
  runner.enable_handle_output();
  auto listing = runner.run_command(kListInputChainCommand);
  if (!listing) return std::unexpected(std::move(listing.error()));
  InputChainListing parsed = parse_input_chain(*listing);
  // Unexpected lines are warned about but do not fail the call; only the readable jumps are
  // returned.
  for (const std::string& line : parsed.unexpected_lines) {
    BV_WARN(log::kNftablesTarget, "Rule in input chain contained unexpected value: {}", line);
  }
  return std::move(parsed.jumps);
}

std::expected<SetState, Error> ensure_set_state(CommandRunner& runner, bool recreate,
                                                std::string_view name, std::uint64_t size,
                                                std::uint64_t timeout,
                                                std::uint64_t gc_interval) {
  // Numeric time output makes timeout and gc-interval plain seconds, which is the form
  // parse_seconds reads.
  runner.enable_numeric_time_output();
  auto listing = runner.run_command(list_set_command(name));
  if (!listing) {
    // Only a failure reported by nftables itself is taken to mean the set is missing; any other
    // kind of error is passed up untouched.
    if (listing.error().kind() != Error::Kind::Nftables) {
      return std::unexpected(std::move(listing.error()));
    }
    BV_DEBUG(log::kNftablesTarget, "Could not examine set, assuming it is missing");
    // The last argument is false here and true for the replacement below, the only two ways this
    // function creates a set.
    auto created = runner.run_command(create_set_command(name, size, timeout, gc_interval, false));
    if (!created) return std::unexpected(std::move(created.error()));
    return SetState::Created;
  }
  const SetListing parsed = parse_set_listing(*listing);
  // Unexpected rows are only logged; whether the set matches is decided by the four declared
  // fields alone.
  if (!parsed.unexpected.empty()) {
    BV_WARN(log::kNftablesTarget, "Unexpected row(s) ({}) in set listing: {}",
            join_rows(parsed.unexpected), *listing);
  }
  if (set_matches(parsed, size, timeout, gc_interval)) return SetState::Matched;
  if (!recreate) return SetState::Differs;
  auto replaced = runner.run_command(create_set_command(name, size, timeout, gc_interval, true));
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  return SetState::Recreated;
}

// Differs becomes false; Matched, Created and Recreated become true.
std::expected<bool, Error> ensure_set(CommandRunner& runner, bool recreate,
                                      std::string_view name, std::uint64_t size,
                                      std::uint64_t timeout, std::uint64_t gc_interval) {
  auto state = ensure_set_state(runner, recreate, name, size, timeout, gc_interval);
  if (!state) return std::unexpected(std::move(state.error()));
  return is_ready(*state);
}

}  // namespace brimvale::nft
