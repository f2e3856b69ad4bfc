/*
 * Value is a tagged record in which kind_ chooses the fields that matter, and text_ is shared by
 * string text, number literals and data bytes. The factories set kind_ and one payload. Each
 * accessor checks the kind and throws a ProtocolError naming what it expected and what kindName
 * reports; find and singleKey return nothing instead of throwing.
 */
#include "datasnap/value.h"

#include <charconv>

#include "datasnap/errors.h"
#include "support/secret_memory.h"

namespace zuzudid::datasnap {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Boolean;
  v.boolean_ = b;
  return v;
}

Value Value::number(std::int64_t n) {
  Value v;
  v.kind_ = Kind::Number;
  // Integers are kept as decimal text, so numbers that are built and numbers that are read give
  // the same numberLiteral.
  v.text_ = std::to_string(n);
  return v;
}

Value Value::numberText(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::string(std::string utf8) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(utf8);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

Value Value::data(std::int64_t signedCount, std::string bytes) {
  Value v;
  v.kind_ = Kind::Data;
  v.count_ = signedCount;
  v.text_ = std::move(bytes);
  return v;
}

bool Value::isInteger() const {
  if (kind_ != Kind::Number) return false;
  std::int64_t n = 0;
  const char* end = text_.data() + text_.size();
  // The whole literal must parse as int64, so "1.5", "1e3", "+1" and "9223372036854775808" all
  // give false.
  auto [p, ec] = std::from_chars(text_.data(), end, n);
  return ec == std::errc() && p == end;
}

std::string Value::kindName() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "a Boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
    case Kind::Data:
      return "a data block";
  }
  return "a value";
}

bool Value::asBoolean() const {
  if (kind_ != Kind::Boolean) throw ProtocolError("expected a Boolean, found " + kindName());
  return boolean_;
}

std::int64_t Value::asInteger() const {
  if (!isInteger()) throw ProtocolError("expected an integer, found " + kindName());
  std::int64_t n = 0;
  // The result is not checked again, because isInteger has already proved that the text parses.
  std::from_chars(text_.data(), text_.data() + text_.size(), n);
  return n;
}

const std::string& Value::numberLiteral() const {
  if (kind_ != Kind::Number) throw ProtocolError("expected a number, found " + kindName());
  return text_;
}

const std::string& Value::asString() const {
  if (kind_ != Kind::String) throw ProtocolError("expected a string, found " + kindName());
  return text_;
}

const std::vector<Value>& Value::items() const {
  if (kind_ != Kind::Array) throw ProtocolError("expected an array, found " + kindName());
  return items_;
}

std::vector<Value>& Value::items() {
  if (kind_ != Kind::Array) throw ProtocolError("expected an array, found " + kindName());
  return items_;
}

const std::vector<std::pair<std::string, Value>>& Value::members() const {
  if (kind_ != Kind::Object) throw ProtocolError("expected an object, found " + kindName());
  return members_;
}

std::int64_t Value::dataCount() const {
  if (kind_ != Kind::Data) throw ProtocolError("expected a data block, found " + kindName());
  return count_;
}

const std::string& Value::dataBytes() const {
  if (kind_ != Kind::Data) throw ProtocolError("expected a data block, found " + kindName());
  return text_;
}

const Value* Value::find(std::string_view key) const {
  // Search is linear and the first match wins when keys repeat; a non-object gives nullptr rather
  // than throwing.
  if (kind_ != Kind::Object) return nullptr;
  for (const auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

std::string_view Value::singleKey() const {
  // An empty view means not an object, or an object with zero members or two or more.
  if (kind_ != Kind::Object || members_.size() != 1) return {};
  return members_.front().first;
}

// Bytes are overwritten before the vectors are cleared, so no key or value text is freed without
// being wiped; afterwards the value is Null.
void Value::wipe() {
  support::wipe(text_);
  for (Value& item : items_) item.wipe();
  for (auto& [key, value] : members_) {
    support::wipe(key);
    value.wipe();
  }
  items_.clear();
  members_.clear();
  kind_ = Kind::Null;
}

}  // namespace zuzudid::datasnap
