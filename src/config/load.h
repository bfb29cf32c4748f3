// Loading the configuration file: read, parse, validate.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace brimvale {

/// Reads, parses and validates the file at path. Errors: ConfigIO,
/// ConfigParse, ConfigValidation.
[[nodiscard]] std::expected<Config, Error> load_config(const std::string& path);

/// Stages two and three of load_config on text already read: parses it as
/// the YAML document and validates the result. path only names the source in
/// errors. Errors: ConfigParse, ConfigValidation.
[[nodiscard]] std::expected<Config, Error> parse_config(std::string_view text,
                                                        const std::string& path);

}  // namespace brimvale
