#include "kivo-base/json.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/syntax_scan.h"

namespace kivo::base::json {
namespace {

// Builds the value from nlohmann's SAX events and stops at what our reader refuses beyond the
// grammar: nesting deeper than kMaxDepth and keys the duplicate-key policy refuses. Where it
// stopped is found afterwards by detail::find_failure, which needs only the key's ordinal.
class ValueBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit ValueBuilder(const ReadOptions& options) : policy_(options.duplicate_keys), rule_(options.duplicate_rule) {}

  bool null() { return add(Value(nullptr)); }
  bool boolean(bool value) { return add(Value(value)); }
  // The lexer reports only tokens with a minus sign as signed; the one such token with value 0 is
  // "-0", which reads as the float -0.0.
  bool number_integer(number_integer_t value) {
    return add(value == 0 ? Value(-0.0) : Value(value));
  }
  bool number_unsigned(number_unsigned_t value) { return add(Value(value)); }
  bool number_float(number_float_t value, const string_t& /*token*/) { return add(Value(value)); }
  bool string(string_t& value) { return add(Value(std::move(value))); }
  // The JSON lexer never produces binary values.
  bool binary(binary_t& /*value*/) { return false; }

  bool start_object(std::size_t /*size*/) { return open(Value::object()); }
  bool key(string_t& key) {
    ++keys_seen_;
    if (open_.back()->contains(key)) {
      DuplicateAction action = DuplicateAction::kLastWins;
      if (policy_ == DuplicateKeys::kRefuse || (policy_ == DuplicateKeys::kRefuseAtTopLevel && open_.size() == 1)) {
        action = DuplicateAction::kRefuse;
      } else if (policy_ == DuplicateKeys::kByPlace && rule_) {
        action = rule_(std::span<const std::string>(place_).subspan(1));
      }
      if (action == DuplicateAction::kRefuse) {
        refused_ = detail::RefusedKey{keys_seen_, std::move(key)};
        return false;
      }
      if (action == DuplicateAction::kReplaceByNull) replace_by_null_.back() = true;
    }
    pending_key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

  Value take() { return std::move(root_); }
  const std::optional<detail::RefusedKey>& refused() const { return refused_; }

 private:
  // Places a value in the innermost open container (or as the root) and returns where it lives.
  // Pointers on open_ stay valid: a container is only appended to while it is the innermost.
  Value& place(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Value::array_t&>();
      elements.push_back(std::move(value));
      return elements.back();
    }
    Value& slot = parent.get_ref<Value::object_t&>()[pending_key_];
    slot = std::move(value);
    return slot;
  }

  bool add(Value value) {
    place(std::move(value));
    return true;
  }

  bool open(Value container) {
    if (open_.size() == kMaxDepth) return false;
    // Where the container stands: the pending key inside an object, "" elsewhere.
    const bool in_object = !open_.empty() && open_.back()->is_object();
    place_.push_back(in_object ? pending_key_ : std::string());
    replace_by_null_.push_back(false);
    open_.push_back(&place(std::move(container)));
    return true;
  }

  bool close() {
    if (replace_by_null_.back()) *open_.back() = nullptr;
    open_.pop_back();
    place_.pop_back();
    replace_by_null_.pop_back();
    return true;
  }

  DuplicateKeys policy_;
  DuplicateRule rule_;
  // Per open container: its place segment (the first one is the outermost value's) and whether a
  // repeated key turns it into null when it closes.
  std::vector<std::string> place_;
  std::vector<bool> replace_by_null_;
  Value root_;
  std::vector<Value*> open_;
  std::string pending_key_;
  std::size_t keys_seen_ = 0;
  std::optional<detail::RefusedKey> refused_;
};

}  // namespace

std::string ParseError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<Value, ParseError> parse(std::string_view text, const ReadOptions& options) {
  ValueBuilder builder(options);
  // nlohmann skips a leading byte-order mark, which our reader refuses like any other byte that
  // cannot start a value; such a text goes straight to the failure scan.
  const bool may_start_with_bom = !text.empty() && static_cast<unsigned char>(text.front()) == 0xEF;
  // nlohmann's lexer also takes a NUL byte for the end of the input and accepts whatever follows
  // it. A NUL is never valid outside a string, nor raw inside one, so a text holding one that
  // nlohmann accepts goes to the failure scan as well.
  if (!may_start_with_bom &&
      Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false) &&
      text.find('\0') == std::string_view::npos) {
    return builder.take();
  }
  if (auto failure = detail::find_failure(text, builder.refused())) return std::unexpected(std::move(*failure));
  // nlohmann refused a text that the scan accepts; both follow RFC 8259, so this is not expected.
  return std::unexpected(ParseError{"expected value", 1, 0});
}

}  // namespace kivo::base::json
