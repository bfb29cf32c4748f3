#include "config/load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/secret_text.h"
#include "base/unique_fd.h"
#include "config/reader.h"
#include "config/validation.h"
#include "config/yaml_tree.h"

namespace brimvale {

std::expected<Config, Error> load_config(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::config_io(path, OsError::last()));

  struct stat st {};
  const std::size_t size_hint =
      ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size)
                                                         : 0;
  SecretText text;
  // A file that opened but cannot be read (a directory, say) is a parse
  // failure: the reader could not get at the document.
  if (auto read = text.read_all(fd.get(), size_hint); !read) {
    return std::unexpected(Error::config_parse(
        path, SourceText{read.error().display(), fmt::format("Io({})", read.error().debug())}));
  }
  return parse_config(text.view(), path);
}

std::expected<Config, Error> parse_config(std::string_view text, const std::string& path) {
  auto tree = config_internal::read_single_document(text);
  if (!tree) {
    return std::unexpected(
        Error::config_parse(path, SourceText{tree.error().text(), tree.error().debug()}));
  }
  auto config = config_internal::read_config(*tree);
  if (!config) {
    return std::unexpected(
        Error::config_parse(path, SourceText{config.error().text(), config.error().debug()}));
  }
  const ValidationReport report = validate(*config);
  if (!report.empty()) {
    wipe_psks(*config);
    std::string rendered = render_report(report);
    std::string debug = fmt::format("ValidationErrors({})", debug_quote(rendered));
    return std::unexpected(
        Error::config_validation(path, SourceText{std::move(rendered), std::move(debug)}));
  }
  return std::move(*config);
}

}  // namespace brimvale
