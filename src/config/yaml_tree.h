// One YAML document as a flat tree of nodes, built from yaml-cpp's event
// interface. Unlike yaml-cpp's own node graph it keeps an alias as a node of
// its own (so a message can point at the alias), never shares scalar storage
// with anything else (so the scalars, which hold PSKs, can be wiped), and
// lets the reader see every key of a mapping in document order, duplicates
// included.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::config_internal {

/// A place in the text, both counted from 1; columns count bytes.
struct TextPosition {
  int line = 1;
  int column = 1;
};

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

/// A failure of the reading stage: the reader's message and, when known,
/// where it happened. Never holds text taken from the document.
struct ReadFailure {
  std::string where;  // the keys leading to the failure; empty at the root
  std::string message;
  std::optional<TextPosition> position;

  /// "{where}: {message} at line {line} column {column}", the parts that
  /// are unknown left out.
  std::string text() const;
  /// Yaml { message: "...", line: 3, column: 7 }
  std::string debug() const;
};

/// Checks that text is UTF-8 without control characters other than tab,
/// line feed and carriage return, then parses the one document it must hold.
/// Syntax errors keep yaml-cpp's wording only where that holds no text of
/// the document.
[[nodiscard]] std::expected<YamlTree, ReadFailure> read_single_document(std::string_view text);

}  // namespace brimvale::config_internal
