#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>
#include <tuple>

#include "support/errno_text.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace brimvale::e2e {

namespace {

using Clock = std::chrono::steady_clock;

Millis remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  return left < 0ms ? 0ms : left;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clients

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kConnected:
      return "connected";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kTimedOut:
      return "timed out";
    case Outcome::kError:
      return "error";
  }
  return "?";
}

namespace {

Outcome outcome_of(int code) {
  switch (code) {
    case ECONNREFUSED:
      return Outcome::kRefused;
    case ETIMEDOUT:
      return Outcome::kTimedOut;
    default:
      return Outcome::kError;
  }
}

// An ordinary non-blocking connect, bounded by timeout.
Attempt plain_connect(const sockaddr* addr, socklen_t len, Millis timeout) {
  Attempt attempt;
  UniqueFd fd(socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    attempt.detail = testing::errno_text("socket", errno);
    return attempt;
  }
  int code = 0;
  if (connect(fd.get(), addr, len) != 0) {
    code = errno;
    if (code == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(timeout.count()));
      if (n == 0) {
        code = ETIMEDOUT;
      } else if (n < 0) {
        code = errno;
      } else {
        socklen_t code_len = sizeof code;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &code, &code_len) != 0) code = errno;
      }
    }
  }
  if (code != 0) {
    attempt.outcome = outcome_of(code);
    attempt.detail = testing::errno_text("connect", code);
    return attempt;
  }
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  attempt.outcome = Outcome::kConnected;
  attempt.fd = std::move(fd);
  return attempt;
}

}  // namespace

namespace {

// A connection whose SYN carries seq, from an address of the test's choice
// (or the kernel's).
Attempt knock_connect(const testing::Endpoint& server, const testing::Endpoint* from,
                      std::uint32_t seq, Millis timeout) {
  Attempt attempt;
  auto fd = prepare_sequence_socket(server.addr.ss_family, seq);
  if (!fd) {
    attempt.detail = fd.error().display();
    return attempt;
  }
  if (from != nullptr && ::bind(fd->get(), from->get(), from->len) != 0) {
    attempt.detail = testing::errno_text("bind");
    return attempt;
  }
  auto connected = connect_socket(*fd, server.get(), server.len, timeout);
  if (!connected) {
    attempt.outcome = outcome_of(connected.error().os_code());
    attempt.detail = connected.error().display();
    return attempt;
  }
  attempt.outcome = Outcome::kConnected;
  attempt.fd = std::move(*fd);
  return attempt;
}

}  // namespace

Attempt try_connect(int family, std::uint16_t port, std::optional<std::uint32_t> seq,
                    Millis timeout) {
  if (auto ok = require_private_netns(); !ok) {
    Attempt attempt;
    attempt.detail = ok.error();
    return attempt;
  }
  if (!seq) {
    const testing::Endpoint server = testing::loopback(family, port);
    return plain_connect(server.get(), server.len, timeout);
  }
  return knock_connect(testing::loopback(family, port), nullptr, *seq, timeout);
}

Attempt try_connect_from(const std::string& source, std::uint16_t port, std::uint32_t seq,
                         Millis timeout) {
  Attempt attempt;
  if (auto ok = require_private_netns(); !ok) {
    attempt.detail = ok.error();
    return attempt;
  }
  auto from = testing::endpoint(source, 0);
  if (!from) {
    attempt.detail = "not a numeric address: " + source;
    return attempt;
  }
  return knock_connect(testing::loopback(from->addr.ss_family, port), &*from, seq, timeout);
}

Attempt try_connect_to(const std::string& address, std::uint16_t port,
                       std::optional<std::uint32_t> seq, Millis timeout) {
  Attempt attempt;
  if (auto ok = require_private_netns(); !ok) {
    attempt.detail = ok.error();
    return attempt;
  }
  auto server = testing::endpoint(address, port);
  if (!server) {
    attempt.detail = "not a numeric address: " + address;
    return attempt;
  }
  if (!seq) return plain_connect(server->get(), server->len, timeout);
  return knock_connect(*server, nullptr, *seq, timeout);
}

std::string exchange(const UniqueFd& fd, std::string_view text, Millis timeout) {
  if (send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return {};
  }
  return testing::receive_until(
      fd.get(), [&](const std::string& got) { return got.size() >= text.size(); }, timeout);
}

// ---------------------------------------------------------------------------
// The daemon process

namespace {

// "{timestamp} {LEVEL} {target} - " at the start of a record, with the RFC
// 3339 timestamp of the log format: optional 3, 6 or 9 fraction digits,
// offset always +HH:MM. The message that follows is taken as it is: a
// listing of many ports runs to hundreds of kilobytes, more than
// std::regex's recursion can take.
const std::regex& record_pattern() {
  static const std::regex pattern(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d{2}:\d{2} )"
      R"((ERROR|WARN|INFO|DEBUG|TRACE) (\S+) - )");
  return pattern;
}

const std::regex& allowing_pattern() {
  static const std::regex pattern(R"(^Allowing sequence (\d+) for port (\d+)$)");
  return pattern;
}

// The timeout of seq in an add element command for port's valid set. The
// command may be one of several lines of a batch, and may add several values.
std::optional<std::uint64_t> add_element_timeout(const Record& r, std::uint32_t seq,
                                                 std::uint16_t port) {
  constexpr std::string_view kRunning = "Running nft command: ";
  // A tick writes every port's values in one line, a change too.
  static const std::regex pattern(R"(^\s*add element inet brimvale valid_seq \{ )"
                                   R"(((\d+ \. \d+ timeout \d+s)(, \d+ \. \d+ timeout \d+s)*) \};?\s*$)");
  static const std::regex item(R"((\d+) \. (\d+) timeout (\d+)s)");
  if (r.level != "DEBUG" || !r.message.starts_with(kRunning)) return std::nullopt;
  std::string_view text(r.message);
  text.remove_prefix(kRunning.size());
  while (!text.empty()) {
    std::size_t end = std::min(text.find('\n'), text.size());
    std::string line(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) continue;
    const std::string items = m[1];
    for (auto it = std::sregex_iterator(items.begin(), items.end(), item);
         it != std::sregex_iterator(); ++it) {
      if (std::stoul((*it)[1]) == seq && std::stoul((*it)[2]) == port) {
        return std::stoull((*it)[3]);
      }
    }
  }
  return std::nullopt;
}

std::optional<Publication> allowing(const Record& r, std::size_t index) {
  std::smatch m;
  if (r.level != "DEBUG" || !std::regex_match(r.message, m, allowing_pattern()))
    return std::nullopt;
  Publication pub;
  pub.seq = static_cast<std::uint32_t>(std::stoul(m[1]));
  pub.port = static_cast<std::uint16_t>(std::stoul(m[2]));
  pub.record = index;
  return pub;
}

constexpr std::string_view kNftablesTargetName = "brimvale_nftables::nftables";

}  // namespace

std::expected<std::unique_ptr<Daemon>, std::string> Daemon::start(
    const std::vector<std::string>& args, Output output) {
  if (auto ok = require_private_netns(); !ok) return std::unexpected(ok.error());
  std::vector<std::string> argv{BRIMVALE_DAEMON_PATH};
  if (output == Output::JournalStream) {
    // The shell's standard output is the pipe the daemon is exec'd onto.
    argv = {"/bin/sh", "-c",
            "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) && export JOURNAL_STREAM && "
            "exec \"$0\" \"$@\"",
            BRIMVALE_DAEMON_PATH};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = testing::Child::spawn(argv);
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<Daemon> daemon(new Daemon());
  daemon->child_ = std::move(*child);
  return daemon;
}

void Daemon::take_stdout_line(std::string line) {
  // The syslog priority a daemon under the journal's stream puts in front.
  if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
    line.erase(0, 3);
  }
  std::smatch m;
  const std::string head = line.substr(0, 256);
  if (std::regex_search(head, m, record_pattern(), std::regex_constants::match_continuous)) {
    records_.push_back(Record{m[1], m[2], line.substr(m.length(0)), Clock::now()});
  } else if (!records_.empty() && records_.back().level != "RAW") {
    records_.back().message += "\n" + line;
  } else {
    // Output that is not in the log format: kept so that it shows in the
    // transcript and matches nothing.
    records_.push_back(Record{"RAW", "", std::move(line), Clock::now()});
  }
}

void Daemon::pump(Millis timeout) {
  child_->pump(timeout);
  take_lines();
}

void Daemon::take_lines() {
  // Once the process has closed its output, a last line without a line feed
  // still counts.
  const bool at_end = !child_->output_open();
  for (auto [text, taken, is_out] : {std::tuple{&child_->out(), &out_taken_, true},
                                     std::tuple{&child_->err(), &err_taken_, false}}) {
    for (;;) {
      std::size_t nl = text->find('\n', *taken);
      if (nl == std::string::npos) {
        if (!at_end || *taken == text->size()) break;
        nl = text->size();
      }
      std::string line = text->substr(*taken, nl - *taken);
      *taken = std::min(nl + 1, text->size());
      if (is_out) {
        take_stdout_line(std::move(line));
      } else {
        stderr_lines_.push_back(std::move(line));
      }
    }
  }
}

std::optional<std::size_t> Daemon::wait_from(std::size_t& cursor,
                                             const std::function<bool(const Record&)>& pred,
                                             Millis timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t scanned = cursor;
  for (;;) {
    for (; scanned < records_.size(); ++scanned) {
      if (pred(records_[scanned])) {
        cursor = scanned + 1;
        return scanned;
      }
    }
    if (!child_->output_open() || Clock::now() >= deadline) return std::nullopt;
    // The last record may still grow by continuation lines; look at it again.
    if (scanned > cursor && scanned == records_.size()) --scanned;
    pump(std::min(remaining(deadline), Millis(100)));
  }
}

std::optional<std::size_t> Daemon::wait_for_message(std::string_view level,
                                                    std::string_view message, Millis timeout) {
  return wait_for([&](const Record& r) { return r.level == level && r.message == message; },
                  timeout);
}

std::optional<Publication> Daemon::wait_for_publication(std::uint16_t port, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  auto index = wait_from(
      publication_cursors_[port],
      [&](const Record& r) {
        auto pub = allowing(r, 0);
        return pub && pub->port == port;
      },
      timeout);
  if (!index) return std::nullopt;
  Publication pub = *allowing(records_[*index], *index);
  // A change (start-up, reload, repair) logs its Allowing lines once its
  // transaction went through: the value is in the last command before them
  // that holds it.
  for (std::size_t i = *index; i-- > 0;) {
    if (auto t = add_element_timeout(records_[i], pub.seq, port)) {
      const Record& outcome = records_[i + 1];
      if (outcome.target == kNftablesTargetName && outcome.message.starts_with("Command gave")) {
        pub.timeout = *t;
        pub.added = true;
        pub.by_change = true;
        return pub;
      }
      break;
    }
    if (allowing(records_[i], i)) continue;
    constexpr std::string_view kRunning = "Running nft command: ";
    if (records_[i].message.starts_with(kRunning)) {
      // A repair leaves a valid set that holds the published values as it
      // is: a change that went through without the value kept it there. A
      // listing changes nothing, and a tick's publication (its add element
      // lines alone) comes after its own Allowing lines.
      const auto command = std::string_view(records_[i].message).substr(kRunning.size());
      const Record& outcome = records_[i + 1];
      if (!command.starts_with("list ") &&
          !command.starts_with("add element inet brimvale valid_seq ") &&
          outcome.target == kNftablesTargetName && outcome.message.starts_with("Command gave")) {
        pub.added = true;
        pub.by_change = true;
        return pub;
      }
      break;
    }
  }
  // A tick's add element command follows its Allowing line; the value is in
  // the kernel only once the runner logged the command's outcome.
  auto record_at = [&](std::size_t i) -> const Record* {
    while (i >= records_.size()) {
      if (!child_->output_open() || Clock::now() >= deadline) return nullptr;
      pump(std::min(remaining(deadline), Millis(100)));
    }
    return &records_[i];
  };
  for (std::size_t i = *index + 1;; ++i) {
    // Record i is complete once record i + 1 has begun.
    const Record* outcome = record_at(i + 1);
    if (outcome == nullptr) return pub;
    if (auto t = add_element_timeout(records_[i], pub.seq, port)) {
      pub.timeout = *t;
      pub.added = outcome->target == kNftablesTargetName &&
                  outcome->message.starts_with("Command gave");
      // A failed batch may be followed by the same value on its own.
      if (pub.added) return pub;
    }
  }
}

std::vector<Publication> Daemon::publications() const {
  std::vector<Publication> result;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    auto pub = allowing(records_[i], i);
    if (!pub) continue;
    bool found = false;
    for (std::size_t j = i; j-- > 0 && !found;) {
      if (auto t = add_element_timeout(records_[j], pub->seq, pub->port)) {
        pub->timeout = *t;
        pub->by_change = true;
        found = true;
      } else if (records_[j].message.starts_with("Running nft command: ")) {
        break;
      }
    }
    for (std::size_t j = i + 1; j < records_.size() && !found; ++j) {
      if (auto t = add_element_timeout(records_[j], pub->seq, pub->port)) {
        pub->timeout = *t;
        break;
      }
    }
    result.push_back(*pub);
  }
  return result;
}

void Daemon::signal(int sig) const { child_->signal(sig); }

std::optional<int> Daemon::wait_exit(Millis timeout) {
  const std::optional<int> status = child_->wait(timeout);
  take_lines();
  return status;
}

std::string Daemon::transcript() const {
  std::string text = "--- daemon stdout (records) ---\n";
  for (const auto& r : records_) text += fmt::format("{} {} - {}\n", r.level, r.target, r.message);
  text += "--- daemon stderr ---\n";
  for (const auto& l : stderr_lines_) text += l + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// Knock values

KnockKey make_key(std::string_view psk, std::uint16_t port, std::uint64_t period) {
  return KnockKey::create(testing::bytes(psk), port, period).value();
}

std::uint64_t now_secs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec);
}

std::optional<std::uint64_t> period_of(const KnockKey& key, std::uint32_t seq) {
  std::uint64_t k = now_secs() / key.period();
  for (std::uint64_t candidate : {k, k - 1, k + 1, k - 2, k - 3}) {
    if (key.value_at(candidate * key.period()) == seq) return candidate;
  }
  return std::nullopt;
}

std::uint32_t knock_value(std::string_view psk, std::uint16_t port, std::uint64_t period,
                          std::uint64_t t) {
  return make_key(psk, port, period).value_at(t).value();
}

std::uint32_t settled_knock_value(std::string_view psk, std::uint16_t port, std::uint64_t period) {
  // Right after a boundary the daemon may not have published the new
  // period's value yet, however long that takes it: the previous period's
  // is still valid then (within the tolerance), and the set says which of
  // the two is there. A set that holds neither gets the current value, so
  // that a knock shows what the daemon lost.
  const KnockKey key = make_key(psk, port, period);
  const std::uint64_t k = now_secs() / period;
  const std::uint32_t current = key.value_at(k * period).value();
  if (k == 0) return current;
  const std::vector<std::string> held = testing::port_values("valid_seq", port);
  const auto published = [&](std::uint32_t value) {
    return std::find(held.begin(), held.end(), std::to_string(value)) != held.end();
  };
  const std::uint32_t previous = key.value_at((k - 1) * period).value();
  return !published(current) && published(previous) ? previous : current;
}

std::uint32_t other_seq(const std::vector<std::uint32_t>& avoid) {
  static std::mt19937 rng(std::random_device{}());
  for (;;) {
    std::uint32_t v = rng();
    if (v != 0 && std::find(avoid.begin(), avoid.end(), v) == avoid.end()) return v;
  }
}

}  // namespace brimvale::e2e
