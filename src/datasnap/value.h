#pragma once
// A message-level value of the DBX stream: the JSON-like tree of a request or an answer.
// Text is held as UTF-8; {"data":[N,<bytes>]} blocks keep their signed count and raw bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuzudid::datasnap {

class Value {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object, Data };

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value number(std::int64_t n);
  static Value numberText(std::string literal);  // as read: may be a fraction
  static Value string(std::string utf8);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<std::pair<std::string, Value>> members = {});
  // The value of "data" in {"data":[N,<bytes>]}: N keeps its sign (negative = last chunk).
  static Value data(std::int64_t signedCount, std::string bytes);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBoolean() const { return kind_ == Kind::Boolean; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isData() const { return kind_ == Kind::Data; }
  bool isInteger() const;

  // Accessors throw ProtocolError naming what was expected.
  bool asBoolean() const;
  std::int64_t asInteger() const;
  const std::string& numberLiteral() const;  // a number as it was read or written
  const std::string& asString() const;
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  const std::vector<std::pair<std::string, Value>>& members() const;
  std::int64_t dataCount() const;        // signed N of a data block
  const std::string& dataBytes() const;  // raw bytes of a data block

  // Object member by exact key, or nullptr.
  const Value* find(std::string_view key) const;
  // The only key of a one-member object ("handle", "data", ...), or "" otherwise.
  std::string_view singleKey() const;

  // Short description for error texts ("a string", "an array", ...).
  std::string kindName() const;

  // Overwrites every text and data byte of the tree (keys included) and empties it: for
  // requests, whose values may carry passwords, once they have been served.
  void wipe();

 private:
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::int64_t count_ = 0;  // Data: signed count
  std::string text_;        // String: UTF-8; Number: literal; Data: bytes
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

}  // namespace zuzudid::datasnap
