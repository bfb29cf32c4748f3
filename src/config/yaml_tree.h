// One YAML document as a flat tree of nodes, built from yaml-cpp's event
// interface. Unlike yaml-cpp's own node graph it keeps an alias as a node of
// its own (so a message can point at the alias), never shares scalar storage
// with anything else (so the scalars, which hold PSKs, can be wiped), and
// lets the reader see every key of a mapping in document order, duplicates
// included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimvale::config_internal {

/// A place in the text, both counted from 1; columns count bytes.
using TextPosition = brimvale::TextPosition;

struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Map, Alias };

  Kind kind = Kind::Null;
  /// "?" for a plain scalar or an untagged collection, "!" for a quoted or
  /// block scalar, otherwise the resolved tag ("tag:yaml.org,2002:str").
  /// Empty for Null and Alias.
  std::string tag;
  TextPosition position;
  std::string scalar;
  /// Sequence: the elements. Map: key, value, key, value, ... in order.
  std::vector<std::size_t> children;
  /// Alias: the node its anchor marks (which may still be open, or hold the
  /// alias itself: an alias can make the tree cyclic).
  std::size_t target = 0;
};

/// A node reached through the tree, aliases followed: `node` is the node
/// that holds the value, `position` where the reference to it was written.
struct NodeRef {
  const YamlNode* node = nullptr;
  TextPosition position;
};

class YamlTree {
 public:
  YamlTree() = default;
  YamlTree(YamlTree&&) = default;
  YamlTree& operator=(YamlTree&&) = default;
  YamlTree(const YamlTree&) = delete;
  YamlTree& operator=(const YamlTree&) = delete;
  /// Overwrites every scalar before the memory is released.
  ~YamlTree();

  NodeRef root() const { return at(root_); }
  /// The node at an index of nodes or children, with an alias followed.
  NodeRef at(std::size_t index) const;

  std::vector<YamlNode>& nodes() { return nodes_; }
  void set_root(std::size_t index) { root_ = index; }

 private:
  std::vector<YamlNode> nodes_;
  std::size_t root_ = 0;
};

/// How large a document may be once each alias is replaced by what it
/// names. The tree keeps an alias as one node, but whatever reads it copies
/// the aliased value at every use: a few aliases of aliases in a small file
/// would otherwise make gigabytes of PSKs.
struct ExpansionLimits {
  /// Nodes of every kind, an alias counting as every node it names.
  std::uint64_t nodes = 0;
  /// Bytes of the scalars (keys included), counted the same way.
  std::uint64_t bytes = 0;
};

/// Checks that text is UTF-8 without control characters other than tab,
/// line feed and carriage return, then parses the one document it must hold.
/// Syntax errors keep yaml-cpp's wording only where that holds no text of
/// the document. Failures are Yaml errors, at the root.
///
/// The document's expanded size is counted as it is parsed, and parsing
/// stops at the node or alias that takes it past limits, so a refused
/// document costs no more memory than its own text. An alias inside the
/// node it names (which would expand without end) is refused the same way.
/// For these refusals, hint (when not null) is set to what to write instead;
/// it is left alone for the others.
[[nodiscard]] std::expected<YamlTree, Error> read_single_document(
    std::string_view text, ExpansionLimits limits, std::string* hint = nullptr);

}  // namespace brimvale::config_internal
