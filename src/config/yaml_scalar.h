// What a YAML node is, in the terms the configuration's records ask for:
// the core schema's resolution of plain scalars (null, booleans, integers of
// any size, floats) and of the core tags, and how a value is named in a
// message.
#pragma once

#include <string>

#include "base/error.h"
#include "config/yaml_tree.h"

namespace brimvale::config_internal {

struct Value {
  enum class Kind { Null, Bool, Integer, Float, String, Sequence, Map, Tagged };

  Kind kind = Kind::Null;
  bool boolean = false;
  bool negative = false;              // Integer: the sign; -0 counts as 0
  unsigned __int128 magnitude = 0;    // Integer
  double number = 0;                  // Float
  const YamlNode* node = nullptr;
  TextPosition position;
};

/// The node resolved by the YAML 1.2 core schema. A decimal with a leading
/// zero is a string, not an integer: 022 would be 22 to some readers and 18
/// to others. A core tag is honoured when the text is of its type; anything
/// else (an application tag, or !!int on a word) is Tagged.
Value classify(NodeRef ref);

/// The {found} of "invalid type". A string or an integer is named by its
/// type alone: it could be a PSK written where it does not belong (a PSK of
/// digits without its quotes, say).
std::string describe(const Value& value);

/// An Integer value in decimal, with its sign.
std::string integer_text(const Value& value);

}  // namespace brimvale::config_internal
