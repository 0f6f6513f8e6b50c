// Strict decoding of a command's argument object into its record. Each record names its keys
// once (case-sensitive); keys it does not name are skipped; a repeated key, invalid UTF-8, bad
// syntax, text after the object, a value of the wrong type or out of range all fail. Null
// means "not given" for optional keys and the zero value for the others. An empty text or the
// text "null" gives every key its zero value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/internal/strictjson/decoder.h"

namespace elvarin::bridge {

inline constexpr ErrorKind ErrBadArgs{"bad arguments"};

class Args {
 public:
  Args& Text(std::string_view key, std::string& out);
  Args& OptText(std::string_view key, std::optional<std::string>& out);
  Args& Bool(std::string_view key, bool& out);
  Args& OptBool(std::string_view key, std::optional<bool>& out);
  Args& Int(std::string_view key, std::int64_t& out);
  Args& OptInt(std::string_view key, std::optional<std::int64_t>& out);
  Args& OptU32(std::string_view key, std::optional<std::uint32_t>& out);
  Args& TextList(std::string_view key, std::vector<std::string>& out);
  Args& IntList(std::string_view key, std::vector<std::int64_t>& out);
  // Any value, kept as its exact JSON text (absent or null: nothing).
  Args& Raw(std::string_view key, std::optional<std::string>& out);
  // A nested object read by its own record.
  Args& Object(std::string_view key, std::function<Status(strictjson::Decoder&)> read);

  // Reads the argument text; any failure is ErrBadArgs.
  Status Decode(std::string_view text);

 private:
  using Reader = std::function<Status(strictjson::Decoder&)>;
  Args& add(std::string_view key, Reader r);
  std::vector<std::pair<std::string_view, Reader>> fields_;
};

// The decoder options of the page's JSON.
strictjson::DecodeOptions PageJSON();

}  // namespace elvarin::bridge
