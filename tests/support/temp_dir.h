// A private temporary directory for a test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale::testing {

class TempDir {
 public:
  /// A new directory below the system's temporary directory, with mode
  /// (0700 unless asked otherwise). Throws when it cannot be made.
  explicit TempDir(unsigned mode = 0700);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// Writes a file below the directory with mode (0600 unless asked
  /// otherwise) and returns its path. Throws when it cannot.
  std::filesystem::path write(const std::string& name, std::string_view content,
                              unsigned mode = 0600) const;

 private:
  std::filesystem::path path_;
};

}  // namespace brimvale::testing
