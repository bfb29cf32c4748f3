/*
 * Runs nftables commands for the tests and reads back their results. Each function that issues a
 * command first calls require_private_netns. nft and nft_json go through an NftContext.
 * nft_from_port builds a raw libnftables context and binds its netlink socket to a chosen port id
 * before sending. set_elements and port_values parse the text of a set listing, and add_elements
 * adds elements in batches. TableOwner keeps an `nft -i` child running that owns a table until its
 * input is closed and the child is stopped.
 */
#include "support/nft.h"

#include <signal.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "firewall/nft_context.h"
#include "support/errno_text.h"
#include "support/netns.h"
#include "sys/netlink_sockets.h"

namespace brimvale::testing {

namespace {

// json chooses run_json_listing over run_command. Each call makes a fresh context, and failures
// come back as their debug text.
std::expected<std::string, std::string> run(std::string_view command, bool json) {
  if (auto ok = require_private_netns(); !ok) return std::unexpected(ok.error());
  auto context = nft::NftContext::create();
  if (!context) return std::unexpected(context.error().debug());
  auto output = json ? (*context)->run_json_listing(command) : (*context)->run_command(std::string(command));
  if (!output) return std::unexpected(output.error().debug());
  return std::move(*output);
}

}  // namespace

std::expected<std::string, std::string> nft(std::string_view command) {
  return run(command, false);
}

// Returns an empty string on success, or the command with its error, so a test can assert on
// emptiness.
std::string nft_step(std::string_view command) {
  auto output = nft(command);
  return output ? std::string() : std::string(command) + ": " + output.error();
}

std::expected<std::string, std::string> nft_json(std::string_view command) {
  return run(command, true);
}

namespace {

/// The descriptors of this process that are netlink sockets.
std::vector<int> netlink_descriptors() {
  std::vector<int> fds;
  // Skips directory entries whose names are not entirely digits. getsockname fails on descriptors
  // that are not sockets, so only sockets of the netlink family are kept.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || ptr != name.data() + name.size()) continue;
    sockaddr_nl address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.nl_family == AF_NETLINK) {
      fds.push_back(fd);
    }
  }
  return fds;
}

}  // namespace

std::expected<std::string, std::string> nft_from_port(std::uint32_t port_id,
                                                      std::string_view command) {
  if (auto ok = require_private_netns(); !ok) return std::unexpected(ok.error());
  // Lists the netlink descriptors before nft_ctx_new so the socket the context opened can be told
  // apart afterwards.
  const std::vector<int> before = netlink_descriptors();
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return std::unexpected("nft_ctx_new failed");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  // The context's socket is made but not bound yet: the kernel would give
  // it an id of its choosing at the first send.
  int socket = -1;
  for (int fd : netlink_descriptors()) {
    // The socket taken is one that appears now but was absent before; if several are new, the last
    // one found is used.
    if (std::find(before.begin(), before.end(), fd) == before.end()) socket = fd;
  }
  if (socket < 0) return std::unexpected("the context's netlink socket was not found");
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Binding with nl_pid fixes the sender's port id. For example, a port_id of 4242 makes the
  // command's messages come from port 4242 instead of an id the kernel picks.
  address.nl_pid = port_id;
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno_text(fmt::format("binding port id {}", port_id)));
  }
  const std::string text(command);
  // Output and errors were buffered above, so both are read back from the context's buffers.
  if (nft_run_cmd_from_buffer(ctx.get(), text.c_str()) != 0) {
    return std::unexpected(std::string(nft_ctx_get_error_buffer(ctx.get())));
  }
  return std::string(nft_ctx_get_output_buffer(ctx.get()));
}

// Collects the socket inodes of pid from its /proc fd links, where "socket:[12345]" gives 12345.
// These are matched against this process's netlink table for NETLINK_NETFILTER. If the fd
// directory cannot be read, there are no inodes, because that error is only stored.
std::vector<std::uint32_t> netfilter_port_ids(pid_t pid) {
  std::vector<unsigned long> inodes;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ignored)) {
    std::error_code failed;
    const std::string target = std::filesystem::read_symlink(entry.path(), failed).string();
    if (failed || !target.starts_with("socket:[")) continue;
    // substr(8) skips "socket:["; stoul stops parsing at the closing bracket.
    inodes.push_back(std::stoul(target.substr(8)));
  }
  std::ifstream in("/proc/self/net/netlink");
  const std::string table{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return netlink_port_ids(table, NETLINK_NETFILTER, inodes);
}

std::expected<bool, std::string> brimvale_table_exists() {
  auto tables = nft("list tables");
  if (!tables) return std::unexpected(tables.error());
  // The trailing newline keeps a table such as "brimvale2" from matching.
  return tables->find("table inet brimvale\n") != std::string::npos;
}

std::vector<std::string> set_elements(std::string_view listing) {
  std::vector<std::string> values;
  // Reads only the first elements block. body is the text between "elements = {", which is 12
  // characters long, and the next '}'.
  const std::size_t start = listing.find("elements = {");
  if (start == std::string_view::npos) return values;
  const std::size_t end = listing.find('}', start);
  const std::string_view body = listing.substr(start + 12, end - start - 12);
  // The words of one item up to the first that is neither a part of the
  // value nor the "." between two parts.
  const auto value_of = [](std::string_view item) {
    std::string value;
    bool joined = true;
    for (std::size_t pos = 0; pos < item.size();) {
      const std::size_t first = item.find_first_not_of(" \t\n", pos);
      if (first == std::string_view::npos) break;
      const std::size_t last = std::min(item.find_first_of(" \t\n", first), item.size());
      const std::string_view word = item.substr(first, last - first);
      if (word == ".") {
        value += " . ";
        joined = true;
      } else if (joined) {
        value += word;
        joined = false;
      } else {
        break;
      }
      pos = last;
    }
    return value;
  };
  // Items are split at commas, and items that give an empty value, such as whitespace after a
  // trailing comma, are dropped.
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t comma = body.find(',', pos);
    if (comma == std::string_view::npos) comma = body.size();
    std::string value = value_of(body.substr(pos, comma - pos));
    if (!value.empty()) values.push_back(std::move(value));
    pos = comma + 1;
  }
  return values;
}

std::vector<std::string> port_values(std::string_view set, std::uint16_t port) {
  std::vector<std::string> values;
  auto listing = nft(fmt::format("list set inet brimvale {}", set));
  if (!listing) return values;
  // Elements have the form "value . port". For port 443, only those ending in " . 443" are kept,
  // with that suffix cut off. A failed listing gives an empty vector, the same as an empty set.
  const std::string suffix = fmt::format(" . {}", port);
  for (std::string& element : set_elements(*listing)) {
    if (!element.ends_with(suffix)) continue;
    element.resize(element.size() - suffix.size());
    values.push_back(std::move(element));
  }
  return values;
}

std::expected<void, std::string> add_elements(std::string_view set,
                                              const std::vector<std::string>& elements,
                                              std::size_t chunk) {
  // Sends the elements in commands of at most chunk each: 5 elements with a chunk of 2 give three
  // commands, for indices 0–1, 2–3 and 4. An error names the index range of the failing command,
  // and earlier batches stay added.
  for (std::size_t from = 0; from < elements.size(); from += chunk) {
    std::string command = fmt::format("add element inet brimvale {} {{ ", set);
    for (std::size_t i = from; i < std::min(from + chunk, elements.size()); ++i) {
      if (i > from) command += ", ";
      command += elements[i];
    }
    command += " }";
    if (auto added = nft(command); !added) {
      return std::unexpected(fmt::format("elements {} to {}: {}", from,
                                         std::min(from + chunk, elements.size()) - 1,
                                         added.error()));
    }
  }
  return {};
}

std::expected<std::unique_ptr<TableOwner>, std::string> TableOwner::start(std::string_view table,
                                                                          Millis timeout) {
  if (auto ok = require_private_netns(); !ok) return std::unexpected(ok.error());
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  std::unique_ptr<TableOwner> owner(new TableOwner());
  // nft reads its commands from the pipe; the table is its own as long as
  // the write end stays open and nft with it.
  ChildIo io;
  // nft reads its commands from the pipe's read end, and input_ keeps the write end.
  io.stdin_fd = pipe->read.get();
  auto started = Child::spawn({"/usr/sbin/nft", "-i"}, io);
  if (!started) return std::unexpected(started.error());
  owner->nft_ = std::move(*started);
  owner->input_ = std::move(pipe->write);
  // With flags owner, the table belongs to the nft process that made it, so it goes away when that
  // process ends.
  const std::string command = fmt::format("add table {} {{ flags owner; }}\n", table);
  if (::write(owner->input_.get(), command.data(), command.size()) !=
      static_cast<ssize_t>(command.size())) {
    return std::unexpected(errno_text("write to nft -i"));
  }
  const std::string list = fmt::format("list table {}", table);
  // Ownership counts as confirmed when this process lists the table and finds "flags owner". Until
  // then, the child's output is pumped every 20 ms, up to the timeout.
  const auto owned = [&] {
    auto listing = nft(list);
    return listing && listing->find("flags owner") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!owned()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // On timeout, output still pending is gathered once more so the transcript shows what nft
      // said.
      owner->nft_->pump(0ms);
      return std::unexpected(fmt::format("nft did not make table {} its own in time:\n{}", table,
                                         owner->nft_->transcript()));
    }
    owner->nft_->pump(20ms);
  }
  return owner;
}

TableOwner::~TableOwner() = default;

pid_t TableOwner::pid() const { return nft_->pid(); }

std::expected<int, std::string> TableOwner::stop(Millis timeout) {
  // Closing the write end gives nft -i end of input. If it has not exited within the timeout, it
  // is killed and waited for again, and the result is an error carrying its transcript.
  input_ = UniqueFd();
  auto status = nft_->wait(timeout);
  if (!status) {
    nft_->signal(SIGKILL);
    (void)nft_->wait(timeout);
    return std::unexpected("nft -i did not end when its input closed:\n" + nft_->transcript());
  }
  return *status;
}

}  // namespace brimvale::testing
