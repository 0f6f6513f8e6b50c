// A small pull tokenizer for XML from untrusted files. Events are views into the document's
// bytes; nothing is expanded, resolved or validated beyond what the readers need. Attribute
// lists are parsed on demand by AttrIter, text is checked and unescaped on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <vector>

#include "core/base/error.h"
#include "core/base/utf8.h"

namespace elvarin::xmltok {

// Every error of the tokenizer has this kind; its text is "xml syntax error: " + the message.
inline constexpr ErrorKind ErrSyntax{"xml syntax error"};
// Decode's failure: text that is not UTF-8.
inline constexpr ErrorKind ErrInvalidUTF8{"invalid UTF-8"};
// Elements nested deeper than kMaxDepth: a syntax error (Is(err, ErrSyntax) holds too) that
// readers can tell apart, since no real document needs it.
inline constexpr ErrorKind ErrTooDeep{"elements nested too deep"};
// Open elements a Reader keeps at most. Office parts nest a dozen deep at most; the limit
// bounds the work and memory that a hostile document of nested elements can cost.
inline constexpr std::size_t kMaxDepth = 256;

enum class EventKind : std::uint8_t {
  kEnd = 0,  // end of input
  kStart = 1,
  kEmptyElement = 2,
  kEndTag = 3,
  kText = 4,
  kCData = 5,
  kComment = 6,
  kDeclaration = 7,
  kProcInst = 8,
  kDoctype = 9,
};

class AttrIter;

struct Event {
  EventKind kind = EventKind::kEnd;
  std::string_view data;
  std::size_t name_len = 0;  // start and empty-element tags: the tag name's length

  // The tag name for start and empty-element events; the whole data otherwise.
  std::string_view Name() const {
    return (kind == EventKind::kStart || kind == EventKind::kEmptyElement) ? data.substr(0, name_len) : data;
  }
  std::string_view LocalName() const;
  // The raw value of the first attribute named exactly name (prefix included).
  Result<std::optional<std::string_view>> Get(std::string_view name) const;
  AttrIter Attrs(bool check_duplicates = true) const;
};

// The part after the first ":", or the whole name.
std::string_view LocalName(std::string_view name);

class Reader {
 public:
  Reader(std::string_view data, bool expand_empty, bool check_end_names)
      : data_(data), expand_empty_(expand_empty), check_end_names_(check_end_names) {}

  Result<Event> Next();
  // Skips to the end tag that closes the element of that name which was just started.
  Status ReadToEnd(std::string_view name);

 private:
  Result<Event> step();
  Result<Event> markup();
  Result<Event> bang();
  // Pushes an element's name on the stack of open ones, within kMaxDepth.
  Status open(std::string_view name);

  std::string_view data_;
  std::size_t pos_ = 0;
  std::uint8_t state_ = 0;
  bool expand_empty_;
  bool check_end_names_;
  std::vector<std::string_view> opened_;
};

class AttrIter {
 public:
  AttrIter(std::string_view data, std::size_t pos, bool check_duplicates)
      : check_(check_duplicates), data_(data), pos_(pos) {}
  // The next attribute as raw bytes; false at the end.
  Result<bool> Next(std::string_view& name, std::string_view& value);
  // Like Next, skipping attributes that are in error.
  bool NextOK(std::string_view& name, std::string_view& value);

 private:
  bool check_;
  std::string_view data_;
  std::uint8_t state_ = 0;
  std::size_t pos_;
  // Ordered: a hash set with the standard library's fixed-seed string hash can be filled with
  // names that all share one value.
  std::set<std::string_view> seen_;
};

Result<std::string> Decode(std::string_view bytes);
// Decode, then the five predefined entities and character references replaced.
Result<std::string> Unescape(std::string_view bytes);

using ::elvarin::ValidUTF8;

}  // namespace elvarin::xmltok
