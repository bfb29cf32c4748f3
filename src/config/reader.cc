/*
 * Turns a parsed YAML tree into a Config by reading its root as a record of the file's fields. A
 * reader refusal becomes a Yaml error, and its hint is handed to the caller.
 */
#include "config/reader.h"

#include <utility>

#include "config/fields.h"
#include "config/record_reader.h"

namespace brimvale::config_internal {

std::expected<Config, Error> read_config(const YamlTree& tree,
                                         std::vector<ConfigWarning>* warnings_out,
                                         std::string* hint) {
  WarningSink warnings(warnings_out);
  ReadContext context{tree, warnings};
  Config config;
  auto read = read_record(context, tree.root(), Place{}, file_fields(), config);
  if (!read) {
    ReadError& error = read.error();
    // A refusal without a hint clears any text the caller's string held.
    if (hint != nullptr) *hint = std::move(error.hint).value_or(std::string());
    return std::unexpected(
        Error::yaml(std::move(error.where), std::move(error.message), error.position));
  }
  return config;
}

}  // namespace brimvale::config_internal
