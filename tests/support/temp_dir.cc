#include "support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/unique_fd.h"
#include "support/errno_text.h"

namespace brimvale::testing {
namespace {

std::runtime_error failure(std::string_view what) { return std::runtime_error(errno_text(what)); }

}  // namespace

TempDir::TempDir(unsigned mode) {
  std::string pattern = std::filesystem::temp_directory_path() / "brimvale-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw failure("mkdtemp");
  path_ = pattern;
  if (::chmod(path_.c_str(), mode) != 0) throw failure("chmod " + pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view content,
                                     unsigned mode) const {
  const std::filesystem::path file = path_ / name;
  // Created with its final mode (forced over the umask), so that a PSK file
  // is never readable by others, not even for a moment, also in a directory
  // that others may enter.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw failure("open " + file.string());
  if (::fchmod(fd.get(), mode) != 0) throw failure("fchmod " + file.string());
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw failure("write " + file.string());
    done += static_cast<std::size_t>(n);
  }
  return file;
}

}  // namespace brimvale::testing
