// The typed mapping of a YAML document onto Config, PortConfig and
// PskPortConfig, with the reader's messages.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/yaml_tree.h"

namespace brimvale::config_internal {

/// Maps the document onto a Config. Messages describe a string by its type
/// alone, never by its text, so no PSK can reach an error. The {where} of a
/// message names the keys that lead to the fault, joined by dots, with an
/// entry of `ports` named by its decimal port number: "ports.22.period",
/// "global.psk", "ports" (for a bad port key), "leave_policy"; an entry of a
/// list by its index: "ports.22.guess_exempt[1]". A record in its positional
/// form is named the same way, by field name. A refused `guess_exempt` entry
/// is quoted only when it is shaped like an address.
///
/// Unknown keys and a port given twice are warnings, appended to warnings
/// (when not null) in document order, each text once; they are kept even
/// when the document is then refused, since they often explain why.
/// Failures are Yaml errors. On a failure, hint (when not null) is set to
/// one line in plain words that says what to write instead, such as
/// "port 22: a PSK is a quoted string, a list of quoted strings or {name,
/// key}"; it may be empty.
///
/// A PSK is a string or a mapping {name, key} of two strings; any other
/// shape is the error of a `psk` that matches no form, as ever. A PSK equal
/// to a placeholder of the shipped example is refused, and so is a name
/// that breaks the rules of names (1 to 64 visible ASCII characters, not
/// beginning with '#', neither equal to a key of the same `psk` nor shaped
/// like a generated secret) or repeats another of the same `psk`. A name
/// may be quoted in an error, a key never.
[[nodiscard]] std::expected<Config, Error> read_config(
    const YamlTree& tree, std::vector<ConfigWarning>* warnings = nullptr,
    std::string* hint = nullptr);

}  // namespace brimvale::config_internal
