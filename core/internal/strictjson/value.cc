/*
 * Builds, searches and compares JSON values held as a tree. A kind tag tells which field counts:
 * one text field serves both numbers and strings, and arrays and objects own their children by
 * value, so copying a value copies its whole subtree.
 */
#include "core/internal/strictjson/value.h"

namespace elvarin::strictjson {

// Defaulted here and not in the class because Member, which itself holds a Value, is only declared
// at that point and must be complete for its vector to be built or destroyed.
Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string raw) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(raw);
  return v;
}

Value Value::Int(std::int64_t i) { return Number(std::to_string(i)); }
Value Value::Uint(std::uint64_t u) { return Number(std::to_string(u)); }

Value Value::String(std::string text) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(text);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

// The returned reference lasts until the next Append(), which may move the items.
Value& Value::Append(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

const Value* Value::Find(std::string_view name) const {
  for (const Member& m : members_)
    if (m.name == name) return &m.value;
  return nullptr;
}

Value* Value::Find(std::string_view name) {
  for (Member& m : members_)
    if (m.name == name) return &m.value;
  return nullptr;
}

Value& Value::Set(std::string name, Value v) {
  if (Value* existing = Find(name)) {
    *existing = std::move(v);
    return *existing;
  }
  members_.push_back(Member{std::move(name), std::move(v)});
  return members_.back().value;
}

// Comparison is textual and ordered: the numbers 1 and 1.0 differ, and so do objects with the same
// members in another order.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.bool_ == b.bool_;
    case Value::Kind::kNumber:
    case Value::Kind::kString: return a.text_ == b.text_;
    case Value::Kind::kArray: return a.items_ == b.items_;
    case Value::Kind::kObject: return a.members_ == b.members_;
  }
  return false;
}

}  // namespace elvarin::strictjson
