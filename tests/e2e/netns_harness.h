// Harness for the client's end-to-end tests.
//
//   test process (root), main thread unshared into a fresh network namespace
//   ├── TestServer thread: listens on 127.0.0.1 or ::1 at the protected port
//   ├── brimvale-nftables --debug -c {tmp}/config.yaml       (Child)
//   ├── brimvale-knock connect ... / ssh / sshd              (Child)
//   └── all traffic on lo inside the namespace
//
// A Child is forked from the namespaced thread, so it lives in the namespace
// too, dies with the test process (PR_SET_PDEATHSIG) and is killed and reaped
// by its destructor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sys/sequence_socket.h"

namespace brimvale::knock::testing {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

/// Moves the calling thread into a new network namespace and checks that it
/// is fresh before anything else happens there: another namespace than before
/// and than the process started in, lo as the only interface, an empty
/// ruleset. Brings lo up.
[[nodiscard]] std::expected<void, std::string> enter_fresh_netns();

/// A private directory (mode 0700 unless asked otherwise), removed with
/// everything in it.
class TempDir {
 public:
  explicit TempDir(unsigned mode = 0700);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  /// Writes a file with the mode and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view content,
                              unsigned mode = 0600) const;

 private:
  std::filesystem::path path_;
};

/// How a Child's standard input and output are connected.
struct ChildIo {
  int stdin_fd = -1;   // duplicated into the child; -1: a pipe fed with `input`
  int stdout_fd = -1;  // duplicated into the child; -1: captured into out()
  std::string input;   // written to the stdin pipe, which is closed after it
};

class Child {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Child>, std::string> spawn(
      const std::vector<std::string>& argv, ChildIo io = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  /// Feeds input and collects output until pred holds; false on timeout.
  bool wait_until(const std::function<bool(const Child&)>& pred, Millis timeout);
  /// Feeds and collects until the child exits: its exit status, or 128 +
  /// signal; nullopt on timeout (the child is left running).
  std::optional<int> wait(Millis timeout);
  void signal(int sig) const;

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::string transcript() const;

 private:
  Child() = default;
  void pump(Millis max_wait);
  bool reap();

  std::string name_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  UniqueFd in_;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  std::string input_;
  std::size_t input_sent_ = 0;
  std::string out_;
  std::string err_;
};

/// A TCP server on one loopback address, served by a thread of its own.
class TestServer {
 public:
  enum class Mode {
    kReplyAfterEof,  // reads to EOF, then replies "got {n}: {DATA IN UPPER CASE}"
    kEcho,           // echoes as it reads; shuts down its side after EOF
  };

  /// address is "127.0.0.1" or "::1". With hold, kReplyAfterEof waits for
  /// release() between EOF and its reply.
  [[nodiscard]] static std::expected<std::unique_ptr<TestServer>, std::string> start(
      const std::string& address, std::uint16_t port, Mode mode, bool hold = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int accepted() const { return accepted_.load(); }
  /// Connections whose peer has shut down its sending side.
  int saw_eof() const { return saw_eof_.load(); }
  void release();

 private:
  TestServer() = default;
  void run();
  void serve(UniqueFd conn);
  bool wait_readable(int fd);

  Mode mode_ = Mode::kEcho;
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::atomic<int> accepted_{0};
  std::atomic<int> saw_eof_{0};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

/// Polls pred every 10 ms until it holds or timeout passes.
bool eventually(const std::function<bool()>& pred, Millis timeout);

/// Sleeps past the next period boundary when fewer than margin seconds are
/// left in the current period, so a test's knocks all fall in one period.
void stay_inside_one_period(std::uint64_t period, std::uint64_t margin);

/// The knock value of psk for port at time t.
std::uint32_t knock_value(std::string_view psk, std::uint16_t port, std::uint64_t period,
                          std::uint64_t t);

/// The daemon, started with --debug on a config that protects `port` with
/// psks, waited for until it has published one value per PSK.
[[nodiscard]] std::expected<std::unique_ptr<Child>, std::string> start_daemon(
    const TempDir& dir, std::uint16_t port, const std::vector<std::string>& psks,
    std::uint64_t period);

/// The CapEff, CapPrm and CapInh lines of /proc/{pid}/status.
std::string capability_lines(pid_t pid);

}  // namespace brimvale::knock::testing
