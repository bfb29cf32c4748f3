#include "config/yaml_tree.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <istream>
#include <new>
#include <streambuf>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace brimvale::config_internal {

namespace {

constexpr std::string_view kEof = "EOF while parsing a value";
constexpr const char* kUnterminatedQuote = "end of quoted scalar not found";
constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

TextPosition from_mark(const YAML::Mark& mark) { return {mark.line + 1, mark.column + 1}; }

TextPosition position_of_offset(std::string_view text, std::size_t offset) {
  TextPosition position;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

/// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a
/// well-formed one (overlong forms, surrogates and values past U+10FFFF
/// included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  std::uint32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// yaml-cpp guesses UTF-16 or UTF-32 from NUL bytes, and YAML allows no
// control characters anyway, so the text is checked before yaml-cpp sees it.
std::optional<Error> check_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      return Error::yaml({}, "control characters are not allowed", position_of_offset(text, i));
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      return Error::yaml({}, "stream did not contain valid UTF-8", position_of_offset(text, i));
    }
    i += len;
  }
  return std::nullopt;
}

/// yaml-cpp's syntax messages, kept where they carry no text of the
/// document. Three of its messages end in a piece of a scalar (an escape
/// character or code, a version), which may be part of a PSK: those are cut
/// to their fixed words, and anything unknown becomes a generic text.
std::string safe_syntax_message(const std::string& msg) {
  namespace M = YAML::ErrorMsg;
  static const char* const kFixed[] = {
      M::YAML_DIRECTIVE_ARGS, M::YAML_MAJOR_VERSION, M::REPEATED_YAML_DIRECTIVE,
      M::TAG_DIRECTIVE_ARGS,  M::REPEATED_TAG_DIRECTIVE, M::CHAR_IN_TAG_HANDLE,
      M::TAG_WITH_NO_SUFFIX,  M::END_OF_VERBATIM_TAG,  M::END_OF_MAP,
      M::END_OF_MAP_FLOW,     M::END_OF_SEQ,           M::END_OF_SEQ_FLOW,
      M::MULTIPLE_TAGS,       M::MULTIPLE_ANCHORS,     M::MULTIPLE_ALIASES,
      M::ALIAS_CONTENT,       M::INVALID_HEX,          M::UNKNOWN_TOKEN,
      M::DOC_IN_SCALAR,       M::EOF_IN_SCALAR,        M::CHAR_IN_SCALAR,
      M::TAB_IN_INDENTATION,  M::FLOW_END,             M::BLOCK_ENTRY,
      M::MAP_KEY,             M::MAP_VALUE,            M::ALIAS_NOT_FOUND,
      M::ANCHOR_NOT_FOUND,    M::CHAR_IN_ALIAS,        M::CHAR_IN_ANCHOR,
      M::ZERO_INDENT_IN_BLOCK, M::CHAR_IN_BLOCK,       M::AMBIGUOUS_ANCHOR,
      M::UNKNOWN_ANCHOR,      M::UNMATCHED_GROUP_TAG,  M::UNEXPECTED_END_SEQ,
      M::UNEXPECTED_END_MAP,  M::SINGLE_QUOTED_CHAR,   M::INVALID_ANCHOR,
      M::INVALID_ALIAS,       M::INVALID_TAG,          kUnterminatedQuote,
  };
  for (const char* fixed : kFixed) {
    if (msg == fixed) return msg;
  }
  static const std::pair<std::string_view, const char*> kPrefixed[] = {
      {M::INVALID_UNICODE, "invalid unicode escape"},
      {M::INVALID_ESCAPE, "unknown escape character"},
      {M::YAML_VERSION, "bad YAML version"},
  };
  for (const auto& [prefix, words] : kPrefixed) {
    if (std::string_view(msg).starts_with(prefix)) return words;
  }
  return "invalid YAML";
}

/// Reads the text in place; yaml-cpp only ever reads from the stream.
class MemoryBuffer : public std::streambuf {
 public:
  explicit MemoryBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Offsets at which the lines of a text start, and where each line's
/// comment does, for turning offsets into positions without rescanning the
/// text: a document of one long line has as many places to look up as bytes.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) {
    starts_.push_back(0);
    comments_.push_back(std::string_view::npos);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        starts_.push_back(i + 1);
        comments_.push_back(std::string_view::npos);
      } else if (text[i] == '#' && comments_.back() == std::string_view::npos &&
                 (i == 0 || blank(text[i - 1]))) {
        comments_.back() = i;
      }
    }
  }

  TextPosition position(std::size_t offset) const {
    const std::size_t line = line_of(offset);
    return {static_cast<int>(line + 1), static_cast<int>(offset - starts_[line]) + 1};
  }

  /// Where the comment on the line of offset begins, when it begins before
  /// offset; npos otherwise.
  std::size_t comment_before(std::size_t offset) const {
    const std::size_t comment = comments_[line_of(offset)];
    return comment < offset ? comment : std::string_view::npos;
  }

 private:
  /// The line of offset, counted from 0.
  std::size_t line_of(std::size_t offset) const {
    const auto next = std::upper_bound(starts_.begin(), starts_.end(), offset);
    return static_cast<std::size_t>(next - starts_.begin()) - 1;  // starts_[0] is 0
  }

  std::vector<std::size_t> starts_;
  /// By line: the first '#' that begins a comment (at the start of the line
  /// or after a blank), or npos.
  std::vector<std::size_t> comments_;
};

/// Where an empty value is reported. yaml-cpp marks it at the token after
/// it, often on a later line; the place right after the last text before it
/// (after the colon of "ports:", say) is where a reader looks for it.
TextPosition null_position(std::string_view text, const LineIndex& lines,
                           const YAML::Mark& mark) {
  if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) > text.size()) return from_mark(mark);
  std::size_t end = static_cast<std::size_t>(mark.pos);
  const std::string_view rest = text.substr(end);
  if (rest.starts_with("~") || rest.starts_with("null") || rest.starts_with("Null") ||
      rest.starts_with("NULL")) {
    return from_mark(mark);
  }
  for (;;) {
    while (end > 0 && blank(text[end - 1])) --end;
    if (end == 0) break;
    // A comment ending the line is not the text the value follows.
    const std::size_t comment = lines.comment_before(end);
    if (comment == std::string_view::npos) break;
    end = comment;
  }
  return lines.position(end);
}

/// Where a quoted scalar that yaml-cpp reports at mark starts, or npos when
/// it is not quoted. The mark may point at the node's tag or anchor.
std::size_t opening_quote(std::string_view text, const YAML::Mark& mark) {
  if (mark.pos < 0) return std::string_view::npos;
  std::size_t i = static_cast<std::size_t>(mark.pos);
  while (i < text.size() && (text[i] == '!' || text[i] == '&')) {
    while (i < text.size() && !blank(text[i])) ++i;
    while (i < text.size() && blank(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) return i;
  return std::string_view::npos;
}

/// Whether the quoted scalar opening at text[open] is closed. yaml-cpp
/// accepts a quoted scalar that runs into the end of the file when a line
/// break precedes it, which would silently make the rest of the file part
/// of a value (a PSK, say).
bool quote_closed(std::string_view text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return true;
      }
    }
  }
  return false;
}

/// The refusal of a document that expands past its limits, thrown out of
/// the parser's callbacks to stop it at once.
struct ExpansionRefused {
  Error error;
};

class TreeBuilder : public YAML::EventHandler {
 public:
  TreeBuilder(YamlTree& tree, std::string_view text, ExpansionLimits limits)
      : nodes_(tree.nodes()), tree_(tree), text_(text), lines_(text), limits_(limits) {}

  bool has_root() const { return has_root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(YamlNode{YamlNode::Kind::Null, {}, null_position(text_, lines_, mark), {}, {}, 0}, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto found = anchors_.find(anchor);
    // yaml-cpp refuses an unknown anchor itself; this only guards the index.
    if (found == anchors_.end()) {
      throw YAML::ParserException(mark, YAML::ErrorMsg::UNKNOWN_ANCHOR);
    }
    const TextPosition at = from_mark(mark);
    // A node's size is known once it is closed; one still open holds this
    // alias, and would hold itself again at every level of its expansion.
    const auto size = sizes_.find(found->second);
    if (size == sizes_.end()) {
      throw ExpansionRefused{Error::yaml(
          {}, "an alias inside the node it names would expand without end", at)};
    }
    grow(size->second, at);
    add(YamlNode{YamlNode::Kind::Alias, {}, at, {}, {}, found->second}, YAML::NullAnchor,
        /*counted=*/true);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (const std::size_t open = opening_quote(text_, mark);
        open != std::string_view::npos && !quote_closed(text_, open)) {
      const TextPosition at = lines_.position(open);
      YAML::Mark where;
      where.pos = static_cast<int>(open);
      where.line = at.line - 1;
      where.column = at.column - 1;
      throw YAML::ParserException(where, kUnterminatedQuote);
    }
    add(YamlNode{YamlNode::Kind::Scalar, tag, from_mark(mark), value, {}, 0}, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    add(YamlNode{YamlNode::Kind::Sequence, tag, from_mark(mark), {}, {}, 0}, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    add(YamlNode{YamlNode::Kind::Map, tag, from_mark(mark), {}, {}, 0}, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  /// The expanded size of a node, or of the document so far.
  struct Size {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;
  };

  /// A collection being read: where it is, and the document's expanded
  /// size before it began.
  struct Open {
    std::size_t index = 0;
    Size before;
    bool anchored = false;
  };

  /// Adds more to the document's expanded size, and refuses the document at
  /// at when that passes a limit. Neither sum can overflow: both were within
  /// their limits before, and so is more (one node, or one read earlier).
  void grow(Size more, TextPosition at) {
    total_.nodes += more.nodes;
    total_.bytes += more.bytes;
    if (total_.nodes > limits_.nodes) {
      throw ExpansionRefused{Error::yaml(
          {},
          fmt::format("the document expands to more than {} nodes (YAML aliases count each "
                      "time they are used)",
                      limits_.nodes),
          at)};
    }
    if (total_.bytes > limits_.bytes) {
      throw ExpansionRefused{Error::yaml(
          {},
          fmt::format("the document's text expands to more than {} bytes (YAML aliases count "
                      "each time they are used)",
                      limits_.bytes),
          at)};
    }
  }

  /// Adds node to the tree; counted: its expanded size is counted already.
  void add(YamlNode node, YAML::anchor_t anchor, bool counted = false) {
    const Size own{1, node.scalar.size()};
    const Size before = total_;
    if (!counted) grow(own, node.position);
    const std::size_t index = nodes_.size();
    const bool collection =
        node.kind == YamlNode::Kind::Sequence || node.kind == YamlNode::Kind::Map;
    nodes_.push_back(std::move(node));
    if (anchor != YAML::NullAnchor) {
      anchors_[anchor] = index;
      // A collection's size is recorded when it closes.
      if (!collection) sizes_[index] = own;
    }
    if (open_.empty()) {
      tree_.set_root(index);
      has_root_ = true;
    } else {
      nodes_[open_.back().index].children.push_back(index);
    }
    if (collection) open_.push_back({index, before, anchor != YAML::NullAnchor});
  }

  void close() {
    const Open done = open_.back();
    open_.pop_back();
    if (done.anchored) {
      sizes_[done.index] = {total_.nodes - done.before.nodes, total_.bytes - done.before.bytes};
    }
  }

  std::vector<YamlNode>& nodes_;
  YamlTree& tree_;
  std::string_view text_;
  LineIndex lines_;
  ExpansionLimits limits_;
  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, std::size_t> anchors_;
  /// The expanded size of each anchored node that is complete, by index.
  std::unordered_map<std::size_t, Size> sizes_;
  Size total_;
  bool has_root_ = false;
};

/// Swallows the events of a document that is only counted.
class DiscardingHandler : public YAML::EventHandler {
 public:
  std::optional<TextPosition> start;

  void OnDocumentStart(const YAML::Mark& mark) override { start = from_mark(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

std::optional<TextPosition> known_position(const YAML::Mark& mark) {
  if (mark.is_null()) return std::nullopt;
  return from_mark(mark);
}

}  // namespace

YamlTree::~YamlTree() {
  for (YamlNode& node : nodes_) {
    if (!node.scalar.empty()) OPENSSL_cleanse(node.scalar.data(), node.scalar.size());
  }
}

NodeRef YamlTree::at(std::size_t index) const {
  const YamlNode* node = &nodes_[index];
  const TextPosition position = node->position;
  // An alias never marks another alias, so one step is enough.
  if (node->kind == YamlNode::Kind::Alias) node = &nodes_[node->target];
  return {node, position};
}

std::expected<YamlTree, Error> read_single_document(std::string_view text,
                                                    ExpansionLimits limits, std::string* hint) {
  if (auto failure = check_text(text)) return std::unexpected(std::move(*failure));
  // yaml-cpp skips a byte order mark without counting it; dropping it here
  // keeps its offsets equal to offsets into text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  MemoryBuffer buffer(text);
  std::istream stream(&buffer);
  YamlTree tree;
  try {
    YAML::Parser parser(stream);
    TreeBuilder builder(tree, text, limits);
    if (!parser.HandleNextDocument(builder) || !builder.has_root()) {
      return std::unexpected(Error::yaml({}, std::string(kEof), std::nullopt));
    }
    DiscardingHandler second;
    if (parser.HandleNextDocument(second)) {
      return std::unexpected(Error::yaml({}, std::string(kMoreThanOneDocument), second.start));
    }
  } catch (ExpansionRefused& refused) {
    if (hint != nullptr) {
      *hint = fmt::format(
          "a configuration expands to at most {} nodes and {} bytes of text: write settings "
          "that many ports share once in `global`, not through aliases at every port",
          limits.nodes, limits.bytes);
    }
    return std::unexpected(std::move(refused.error));
  } catch (const YAML::DeepRecursion& e) {
    return std::unexpected(
        Error::yaml({}, "maximum nesting depth exceeded", known_position(e.mark)));
  } catch (const YAML::Exception& e) {
    return std::unexpected(
        Error::yaml({}, safe_syntax_message(e.msg), known_position(e.mark)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::yaml({}, "out of memory", std::nullopt));
  } catch (const std::exception&) {
    return std::unexpected(Error::yaml({}, "invalid YAML", std::nullopt));
  }
  return tree;
}

}  // namespace brimvale::config_internal
