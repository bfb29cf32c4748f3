// The text of a failed system call, for test failure messages.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace brimvale::testing {

/// "{what}: {description} (os error {code})".
std::string errno_text(std::string_view what, int code = errno);

}  // namespace brimvale::testing
