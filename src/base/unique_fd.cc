/*
 * Closes the owned descriptor on destruction and on move-assignment, skipping a self-move that
 * would close it.
 */
#include "base/unique_fd.h"

#include <unistd.h>

namespace brimvale {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace brimvale
