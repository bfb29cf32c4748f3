// A TCP server for the tests, on loopback inside a private network
// namespace, served by threads of its own (one per connection).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace brimvale::testing {

class TestServer {
 public:
  enum class Mode {
    kReplyAfterEof,  // reads to EOF, then replies "got {n}: {DATA IN UPPER CASE}"
    kEcho,           // echoes as it reads; shuts down its side after EOF
  };

  /// A server on one address ("127.0.0.1" or "::1"). With hold,
  /// kReplyAfterEof waits for release() between EOF and its reply. Refused
  /// outside a private network namespace.
  [[nodiscard]] static std::expected<std::unique_ptr<TestServer>, std::string> start(
      const std::string& address, std::uint16_t port, Mode mode, bool hold = false);
  /// The same on 127.0.0.1 and ::1 at once.
  [[nodiscard]] static std::expected<std::unique_ptr<TestServer>, std::string> start_loopback(
      std::uint16_t port, Mode mode);
  /// Stops accepting and serving, and joins every thread.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int accepted() const { return accepted_.load(); }
  /// Connections whose peer has shut down its sending side.
  int saw_eof() const { return saw_eof_.load(); }
  void release();

 private:
  TestServer() = default;
  [[nodiscard]] static std::expected<std::unique_ptr<TestServer>, std::string> start(
      const std::vector<std::string>& addresses, std::uint16_t port, Mode mode, bool hold);
  void run();
  void serve(UniqueFd conn);
  bool send_all(int fd, const char* data, std::size_t size);
  bool wait_for(int fd, short events);

  Mode mode_ = Mode::kEcho;
  std::vector<UniqueFd> listeners_;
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

}  // namespace brimvale::testing
