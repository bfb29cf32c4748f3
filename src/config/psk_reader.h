// Reading a `psk`: one key or a list of keys, each a string or a mapping
// {name, key}, with the rules of names and the refusal of the shipped
// example's placeholders.
#pragma once

#include <optional>

#include "config/config.h"
#include "config/record_reader.h"
#include "config/yaml_tree.h"

namespace brimvale::config_internal {

/// The PSK at ref, nullopt when the value is empty. A name may be quoted in
/// a refusal, a key never: a name equal to a key of the same `psk` or shaped
/// like a generated secret is named by its type alone.
Result<std::optional<PskPortConfig>> read_psk(const YamlTree& tree, NodeRef ref,
                                              const Place& at);

}  // namespace brimvale::config_internal
