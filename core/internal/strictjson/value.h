// A generic JSON value: what ParseValue reads and what the writer writes. Numbers keep their
// raw text; objects keep their members in order, with unique names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elvarin::strictjson {

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Value();  // null, the absent value
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  static Value Bool(bool b);
  // Raw JSON number text, written back unchanged (the writer checks its grammar).
  static Value Number(std::string raw);
  static Value Int(std::int64_t v);
  static Value Uint(std::uint64_t v);
  static Value String(std::string text);
  static Value Array(std::vector<Value> items = {});
  static Value Object();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  bool AsBool() const { return bool_; }
  // The text of a string, or the raw text of a number.
  const std::string& Text() const { return text_; }
  std::string& Text() { return text_; }

  const std::vector<Value>& Items() const { return items_; }
  std::vector<Value>& Items() { return items_; }
  Value& Append(Value v);

  const std::vector<Member>& Members() const { return members_; }
  std::vector<Member>& Members() { return members_; }
  // The value of the member of that name, or nullptr (also when this is not an object).
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  // Sets a member: a name already present keeps its place and gets the new value; a new name
  // is appended.
  Value& Set(std::string name, Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

}  // namespace elvarin::strictjson
