// The strict mapping of a feed document onto Config.
//
// libyaml delivers the document as events; they are assembled into a small
// tree first (aliases share the anchored node, so nothing is expanded), and
// the tree is then read field by field. Scalars are typed by YAML's core
// schema: an untagged plain scalar may be null, a boolean, an integer or a
// float, anything quoted or block-styled is a string, and an explicit tag
// decides for itself. Errors name the key and the line they are about.
#include <fmt/format.h>
#include <yaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/feed.h"

namespace oi {
namespace {

// A feed is three levels deep; anything far deeper is no feed, and the limit
// keeps the tree (and its destruction) away from the stack's end.
constexpr std::size_t kMaxNesting = 64;

// The core-schema type a scalar resolves to. Str is also the type of every quoted or block scalar.
enum class ScalarType { Null, Bool, Int, Float, Str };

// Finished nodes are shared as const pointers, so an alias and its anchor point at one node and
// repeated aliases cost nothing extra.
struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::size_t line = 0;  // 1-based line where the node starts
  ScalarType type = ScalarType::Str;
  bool plain = false;  // an untagged plain scalar
  std::string value;
  // In a mapping, an even index holds a key and the next index holds its value.
  std::vector<std::shared_ptr<const Node>> items;  // mappings: key, value, key, value, ...
};
using NodePtr = std::shared_ptr<const Node>;

bool is_digit_in_base(char c, int base) {
  if (base == 8) return c >= '0' && c <= '7';
  if (base == 10) return c >= '0' && c <= '9';
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty text is no number, so a bare 0x or a lone sign fails.
bool all_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit_in_base(c, base)) return false;
  }
  return true;
}

// 0o17, 0x1F, -42 and +7 match. A sign before 0o or 0x does not match, nor does 0X1F with an
// upper-case prefix, nor 1_000.
bool matches_int(std::string_view text) {
  if (text.starts_with("0o")) return all_digits(text.substr(2), 8);
  if (text.starts_with("0x")) return all_digits(text.substr(2), 16);
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return all_digits(text, 10);
}

// Takes an optional sign, then digits with an optional point and fraction, at least one digit
// overall, then an optional exponent. 1.0, .5, 5., 1e3 and -.INF match; a lone point and 1e do
// not.
bool matches_float(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < text.size() && is_digit_in_base(text[i], 10)) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit_in_base(text[i], 10)) ++i, ++frac_digits;
  } else if (int_digits == 0) {
    return false;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (!all_digits(text.substr(i), 10)) return false;
    return true;
  }
  return i == text.size();
}

// The order settles overlaps: null, then boolean, then integer, then float, else string. An empty
// plain scalar is null, yes and on stay strings, and 1.2.3 is a string while 1.0 is a float.
ScalarType resolve_plain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return ScalarType::Null;
  }
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return ScalarType::Bool;
  }
  if (matches_int(text)) return ScalarType::Int;
  if (matches_float(text)) return ScalarType::Float;
  return ScalarType::Str;
}

// libyaml reports the tag with its handle expanded, which is the form the YAML_*_TAG constants
// hold.
ScalarType resolve_tagged(std::string_view tag) {
  if (tag == YAML_NULL_TAG) return ScalarType::Null;
  if (tag == YAML_BOOL_TAG) return ScalarType::Bool;
  if (tag == YAML_INT_TAG) return ScalarType::Int;
  if (tag == YAML_FLOAT_TAG) return ScalarType::Float;
  return ScalarType::Str;  // "!", !!str and application tags
}

// Names the kind found, for type errors. A scalar's resolved type counts, so a quoted 5 reads as a
// string.
std::string_view describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Sequence:
      return "a list";
    case Node::Kind::Mapping:
      return "a mapping";
    case Node::Kind::Scalar:
      break;
  }
  switch (node.type) {
    case ScalarType::Null:
      return "null";
    case ScalarType::Bool:
      return "a boolean";
    case ScalarType::Int:
      return "an integer";
    case ScalarType::Float:
      return "a float";
    case ScalarType::Str:
      break;
  }
  return "a string";
}

// A null pointer, as for a node without anchor or tag, becomes the empty string, which finish
// reads as no anchor.
std::string text_of(const yaml_char_t* text) {
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::size_t line_of(const yaml_mark_t& mark) {
  return mark.line + 1;
}

// Owns the libyaml parser for one document.
class Parser {
 public:
  // libyaml keeps a pointer to the text rather than a copy, so the text must outlive the parser.
  // Fixing the encoding to UTF-8 is why load_document strips a byte-order mark.
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() {
    release();
    yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event; the previous one is released.
  Result<const yaml_event_t*> next() {
    // At most one event is owned at a time, and the returned pointer is valid only until the next
    // call. A failed parse leaves nothing to delete twice.
    release();
    if (!yaml_parser_parse(&parser_, &event_)) return fail(describe_error());
    has_event_ = true;
    return &event_;
  }

 private:
  void release() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
  }

  // Reader errors are placed by byte offset. Other errors are placed by 1-based line and column,
  // prefixed by libyaml's context and its line when one is given.
  std::string describe_error() const {
    if (parser_.error == YAML_MEMORY_ERROR) return "out of memory while reading the feed document";
    const std::string problem = parser_.problem ? parser_.problem : "invalid YAML";
    if (parser_.error == YAML_READER_ERROR) {
      return fmt::format("{} at byte {}", problem, parser_.problem_offset);
    }
    std::string text = fmt::format("{} at line {} column {}", problem,
                                   line_of(parser_.problem_mark), parser_.problem_mark.column + 1);
    if (parser_.context) {
      text = fmt::format("{} at line {}: {}", parser_.context, line_of(parser_.context_mark), text);
    }
    return text;
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

// Assembles the events of one document into a tree.
class TreeBuilder {
 public:
  // Returns only at stream end, so text after the first document is still read and a second
  // document is refused rather than ignored.
  Result<NodePtr> build(Parser& parser) {
    for (;;) {
      auto event = parser.next();
      if (!event) return fail(event.error());
      const yaml_event_t& e = **event;
      const std::size_t line = line_of(e.start_mark);
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          // Reached with no root when the text holds no document, for example only comments or
          // nothing at all.
          if (!root_) return fail("the feed document is empty");
          return root_;
        case YAML_DOCUMENT_START_EVENT:
          if (documents_++ > 0) {
            return fail(fmt::format("a second YAML document starts at line {}", line));
          }
          break;
        case YAML_DOCUMENT_END_EVENT:
          break;
        case YAML_SCALAR_EVENT: {
          auto node = std::make_shared<Node>();
          node->kind = Node::Kind::Scalar;
          node->line = line;
          // Copied by length, so the value keeps any NUL bytes it contains.
          node->value.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                             e.data.scalar.length);
          // An explicit tag wins. An untagged plain scalar is typed by its text, and a quoted or
          // block scalar is a string: version: 5 is an integer, version: "5" a string.
          if (e.data.scalar.tag) {
            node->type = resolve_tagged(text_of(e.data.scalar.tag));
          } else if (e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
            node->plain = true;
            node->type = resolve_plain(node->value);
          } else {
            node->type = ScalarType::Str;
          }
          if (auto r = finish(node, text_of(e.data.scalar.anchor)); !r) return fail(r.error());
          break;
        }
        // An anchor is registered only when its node ends, so an alias inside its own anchored
        // collection finds nothing and fails as unknown.
        case YAML_ALIAS_EVENT: {
          const std::string anchor = text_of(e.data.alias.anchor);
          const auto found = anchors_.find(anchor);
          if (found == anchors_.end()) {
            return fail(fmt::format("unknown anchor `{}` at line {}", anchor, line));
          }
          if (auto r = attach(found->second, line); !r) return fail(r.error());
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // open_ holds the collections still open, so the 65th level of nesting fails before its
          // node exists.
          if (open_.size() >= kMaxNesting) {
            return fail(fmt::format("the feed document is nested too deeply at line {}", line));
          }
          auto node = std::make_shared<Node>();
          const bool mapping = e.type == YAML_MAPPING_START_EVENT;
          node->kind = mapping ? Node::Kind::Mapping : Node::Kind::Sequence;
          node->line = line;
          open_.push_back(
              Open{node,
                   text_of(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor),
                   {}});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // libyaml pairs each end event with a start, so open_ is not empty here. The closed node
          // is then attached to its parent or becomes the root.
          Open done = std::move(open_.back());
          open_.pop_back();
          if (auto r = finish(done.node, done.anchor); !r) return fail(r.error());
          break;
        }
        case YAML_NO_EVENT:
          return fail("unexpected end of the feed document");
      }
    }
  }

 private:
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
    // Keys are compared together with their type, so 5: and "5": are two different keys, while a:
    // written twice is a duplicate.
    std::set<std::pair<ScalarType, std::string>> keys;  // mappings only
  };

  // Anchors become visible once their node is complete, so a node can never
  // contain itself.
  Result<void> finish(const NodePtr& node, const std::string& anchor) {
    // A later anchor with the same name replaces the earlier one for the aliases that follow.
    if (!anchor.empty()) anchors_[anchor] = node;
    return attach(node, node->line);
  }

  Result<void> attach(const NodePtr& node, std::size_t line) {
    if (open_.empty()) {
      root_ = node;
      return {};
    }
    Open& parent = open_.back();
    // With an even count so far, the incoming node is a key; after four items it is the third key.
    const bool is_key =
        parent.node->kind == Node::Kind::Mapping && parent.node->items.size() % 2 == 0;
    if (is_key && node->kind == Node::Kind::Scalar &&
        !parent.keys.emplace(node->type, node->value).second) {
      return fail(fmt::format("duplicate field `{}` at line {}", node->value, line));
    }
    parent.node->items.push_back(node);
    return {};
  }

  NodePtr root_;
  std::vector<Open> open_;
  std::map<std::string, NodePtr> anchors_;
  int documents_ = 0;
};

Result<NodePtr> load_document(std::string_view text) {
  // libyaml reads a byte-order mark as a character of the first line once the
  // encoding is fixed, so a leading one is dropped here.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Parser parser(text);
  return TreeBuilder().build(parser);
}

// The fields of one mapping that becomes a record.
class Fields {
 public:
  // what names the place in the error, such as an item of files or the document root.
  static Result<Fields> of(const Node& node, std::string_view what) {
    if (node.kind != Node::Kind::Mapping) {
      return fail(fmt::format("invalid type for {} at line {}: expected a mapping, found {}", what,
                              node.line, describe(node)));
    }
    return Fields(node);
  }

  // Scans the pairs in order and matches only string keys, so a key written as true: or 5: never
  // matches. Duplicates were already refused, so the first hit is the only one.
  Result<const Node*> required(std::string_view key) const {
    for (std::size_t i = 0; i + 1 < node_->items.size(); i += 2) {
      const Node& k = *node_->items[i];
      if (k.kind == Node::Kind::Scalar && k.type == ScalarType::Str && k.value == key) {
        return node_->items[i + 1].get();
      }
    }
    return fail(fmt::format("missing field `{}` at line {}", key, node_->line));
  }

  // Accepts any scalar except null and returns its source text, so version: 1.10 stays "1.10" and
  // true stays "true".
  Result<std::string> text(std::string_view key) const {
    auto node = required(key);
    if (!node) return fail(node.error());
    const Node& value = **node;
    if (value.kind != Node::Kind::Scalar || value.type == ScalarType::Null) {
      return fail(fmt::format("invalid type for `{}` at line {}: expected text, found {}", key,
                              value.line, describe(value)));
    }
    return value.value;  // a plain 1.0 stays the text "1.0"
  }

  // Only an integer-typed scalar is accepted: size: 0x10 gives 16, while size: "12" fails as a
  // string and 12.0 fails as a float.
  Result<std::uint64_t> size(std::string_view key) const {
    auto node = required(key);
    if (!node) return fail(node.error());
    const Node& value = **node;
    const std::string expected = "expected an unsigned 64-bit integer";
    if (value.kind != Node::Kind::Scalar || value.type != ScalarType::Int) {
      return fail(fmt::format("invalid type for `{}` at line {}: {}, found {}", key, value.line,
                              expected, describe(value)));
    }
    auto number = to_uint64(value.value);
    if (!number) {
      return fail(fmt::format("invalid value for `{}` at line {}: {}, found {}", key, value.line,
                              expected, value.value));
    }
    return *number;
  }

  Result<const std::vector<NodePtr>*> list(std::string_view key) const {
    auto node = required(key);
    if (!node) return fail(node.error());
    const Node& value = **node;
    if (value.kind != Node::Kind::Sequence) {
      return fail(fmt::format("invalid type for `{}` at line {}: expected a list, found {}", key,
                              value.line, describe(value)));
    }
    return &value.items;
  }

 private:
  explicit Fields(const Node& node) : node_(&node) {}

  // Reads the same prefixes and sign as matches_int. -0 gives 0, and any other negative fails.
  static std::optional<std::uint64_t> to_uint64(std::string_view text) {
    int base = 10;
    bool negative = false;
    if (text.starts_with("0o")) {
      base = 8;
      text.remove_prefix(2);
    } else if (text.starts_with("0x")) {
      base = 16;
      text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    if (!all_digits(text, base)) return std::nullopt;  // an explicit !!int that is no integer
    std::uint64_t value = 0;
    for (char c : text) {
      // c | 0x20 lower-cases A to F, so both cases map to 10 to 15. Only valid digits reach this
      // line.
      const std::uint64_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      // value * base + digit fits in 64 bits exactly when value <= (UINT64_MAX - digit) / base
      // under integer division: 18446744073709551615 passes, 18446744073709551616 fails.
      if (value > (UINT64_MAX - digit) / base) return std::nullopt;
      value = value * base + digit;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
  }

  const Node* node_;
};

// Fields are read as url, sha512, size, so the first missing or mistyped one in that order is the
// error reported. Other keys are ignored.
Result<FileEntry> read_file_entry(const Node& node) {
  auto fields = Fields::of(node, "an item of `files`");
  if (!fields) return fail(fields.error());
  FileEntry entry;
  auto url = fields->text("url");
  if (!url) return fail(url.error());
  auto sha512 = fields->text("sha512");
  if (!sha512) return fail(sha512.error());
  auto size = fields->size("size");
  if (!size) return fail(size.error());
  return FileEntry{std::move(*url), std::move(*sha512), *size};
}

// md5 must be present and textual: md5: "" is an empty string, but a bare md5: is null and fails.
Result<Component> read_component(const Node& node) {
  auto fields = Fields::of(node, "an item of `componments`");
  if (!fields) return fail(fields.error());
  auto role = fields->text("role");
  if (!role) return fail(role.error());
  auto version = fields->text("version");
  if (!version) return fail(version.error());
  auto url = fields->text("url");
  if (!url) return fail(url.error());
  auto md5 = fields->text("md5");
  if (!md5) return fail(md5.error());
  auto size = fields->size("size");
  if (!size) return fail(size.error());
  return Component{std::move(*role), std::move(*version), std::move(*url), std::move(*md5), *size};
}

}  // namespace

// Reads version, files and componments in that order, and checks whether files is empty only at
// the end, so a broken item is reported first. componments must exist but may be an empty list.
Result<Config> parse_feed_document(const std::string& yaml_text) {
  auto root = load_document(yaml_text);
  if (!root) return fail(root.error());
  auto fields = Fields::of(**root, "the document");
  if (!fields) return fail(fields.error());

  Config config;
  auto version = fields->text("version");
  if (!version) return fail(version.error());
  config.version = std::move(*version);

  auto files = fields->list("files");
  if (!files) return fail(files.error());
  for (const NodePtr& item : **files) {
    auto entry = read_file_entry(*item);
    if (!entry) return fail(entry.error());
    config.files.push_back(std::move(*entry));
  }

  auto componments = fields->list("componments");
  if (!componments) return fail(componments.error());
  for (const NodePtr& item : **componments) {
    auto component = read_component(*item);
    if (!component) return fail(component.error());
    config.componments.push_back(std::move(*component));
  }

  if (config.files.empty()) {
    // required succeeded above, so the dereference holds. The line reported is the list node's
    // own.
    const std::size_t line = (*fields->required("files"))->line;
    return fail(fmt::format("empty `files` at line {}: the feed names no installer file", line));
  }
  return config;
}

}  // namespace oi
