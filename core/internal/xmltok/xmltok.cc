/*
 * Splits a document into events by moving pos_ forward, with state_ telling step what to expect: 0
 * the very start, 1 text or a tag, 2 the byte after a "<", 3 an end tag still owed for an expanded
 * empty element, 4 the end. markup handles tags and passes "<!" forms to bang, while open and the
 * end-tag branch maintain the stack in opened_. Events and attributes are views, so the document's
 * bytes must outlive them. AttrIter later splits a tag's data using states of its own, and
 * Unescape turns raw text into an owned string.
 */
#include "core/internal/xmltok/xmltok.h"
#include "core/base/utf8.h"

#include <cstring>

#include "core/internal/xmltok/quote.h"

namespace elvarin::xmltok {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Error syntax(std::string_view message) {
  std::string text(ErrSyntax.name);
  text += ": ";
  text += message;
  return Error(ErrSyntax, std::move(text)).WithDetail(std::string(message));
}

// Tests whether a starts with b, ignoring case for ASCII letters only; a may be longer, which lets
// bang match a keyword at the front of its text.
bool equalFold8(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

Result<char32_t> parseCharRef(std::string_view rest) {
  std::uint32_t v = 0;
  if (!rest.empty() && rest[0] == 'x') {
    std::string_view digits = rest.substr(1);
    // Six hexadecimal digits, like seven decimal ones below, cannot overflow 32 bits, so the range
    // check can wait until the end. Leading zeros count towards the limit.
    if (digits.size() > 6) return Fail(syntax("character reference too long"));
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return Fail(syntax("invalid hexadecimal character reference"));
      }
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
  } else {
    if (rest.size() > 7) return Fail(syntax("character reference too long"));
    for (char c : rest) {
      if (c < '0' || c > '9') return Fail(syntax("invalid decimal character reference"));
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  // Having no digits leaves v at 0 too, so "&#;" and "&#x;" end here.
  if (v == 0) return Fail(syntax("character reference to NUL"));
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return Fail(syntax("invalid character reference"));
  return static_cast<char32_t>(v);
}

}  // namespace

std::string_view LocalName(std::string_view name) {
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view Event::LocalName() const { return xmltok::LocalName(Name()); }

AttrIter Event::Attrs(bool check_duplicates) const { return AttrIter(data, name_len, check_duplicates); }

Result<std::optional<std::string_view>> Event::Get(std::string_view name) const {
  // The search stops at the match, so only errors before it are returned: with t='1' t='2',
  // Get("t") gives 1, while Get("v") reports the duplicate.
  AttrIter it = Attrs(true);
  std::string_view n, v;
  for (;;) {
    ELV_ASSIGN(bool more, it.Next(n, v));
    if (!more) return std::optional<std::string_view>{};
    if (n == name) return std::optional<std::string_view>{v};
  }
}

Result<Event> Reader::Next() {
  auto ev = step();
  if (ev && ev->kind == EventKind::kEnd) state_ = 4;
  return ev;
}

Result<Event> Reader::step() {
  switch (state_) {
    case 0:
      // Only state 0 skips a byte order mark; later on the same bytes are ordinary text.
      if (data_.substr(pos_).starts_with("\xEF\xBB\xBF")) pos_ += 3;
      [[fallthrough]];
    case 1: {
      // Set ahead for the text case: text stops at "<" and pos_ steps over it, so the next call
      // goes straight to markup. In "hi<b>" the text is "hi" and pos_ becomes 3, at the "b".
      state_ = 2;
      if (pos_ >= data_.size()) return Event{};
      if (data_[pos_] == '<') {
        ++pos_;
        return markup();
      }
      std::size_t lt = data_.find('<', pos_);
      std::size_t end = lt == std::string_view::npos ? data_.size() : lt;
      Event ev{EventKind::kText, data_.substr(pos_, end - pos_), 0};
      pos_ = lt == std::string_view::npos ? data_.size() : lt + 1;
      return ev;
    }
    case 2:
      return markup();
    case 3: {
      state_ = 1;
      // markup pushed this name just before it set state 3, so the stack cannot be empty here.
      std::string_view name = opened_.back();
      opened_.pop_back();
      return Event{EventKind::kEndTag, name, 0};
    }
    default:
      return Event{};
  }
}

Result<Event> Reader::markup() {
  // Reset first, so that error returns also leave the reader looking for text or a tag; only an
  // expanded empty element overrides it.
  state_ = 1;
  if (pos_ >= data_.size()) return Event{};
  char c = data_[pos_];
  if (c == '!') return bang();
  if (c == '/') {
    std::size_t gt = data_.find('>', pos_);
    std::size_t end = gt == std::string_view::npos ? data_.size() : gt;
    std::string_view raw = data_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = gt == std::string_view::npos ? data_.size() : gt + 1;
    std::string_view name = raw;
    while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
    if (name.empty()) name = raw;
    // The stack is popped even when names are not checked; otherwise the depth limit would count
    // elements that follow each other as nested.
    if (!opened_.empty()) {
      std::string_view top = opened_.back();
      opened_.pop_back();
      if (check_end_names_ && top != name) {
        return Fail(syntax("expected </" + std::string(top) + ">, found </" + std::string(name) + ">"));
      }
    } else if (check_end_names_) {
      return Fail(syntax("unmatched </" + std::string(raw) + ">"));
    }
    return Event{EventKind::kEndTag, name, 0};
  }
  if (c == '?') {
    std::size_t gt = data_.find('>', pos_);
    std::size_t end = gt == std::string_view::npos ? data_.size() : gt;
    std::string_view m = data_.substr(pos_, end - pos_);
    pos_ = gt == std::string_view::npos ? data_.size() : gt + 1;
    if (m.size() <= 2 || m.back() != '?') return Fail(syntax("unexpected end of XML declaration"));
    std::string_view inner = m.substr(1, m.size() - 2);
    bool decl = m.size() > 5 && m.starts_with("?xml") && isSpace(m[4]);
    return Event{decl ? EventKind::kDeclaration : EventKind::kProcInst, inner, 0};
  }
  // A start or empty-element tag: up to the first ">" outside quotes.
  std::size_t i = pos_;
  // Holds the quote that is open, so the ">" in b=">" does not end the tag. A tag that never
  // closes takes the rest of the input.
  char quote = 0;
  for (; i < data_.size(); ++i) {
    char b = data_[i];
    if (quote != 0) {
      if (b == quote) quote = 0;
    } else if (b == '"' || b == '\'') {
      quote = b;
    } else if (b == '>') {
      break;
    }
  }
  std::string_view content = data_.substr(pos_, i - pos_);
  pos_ = i < data_.size() ? i + 1 : data_.size();
  std::size_t name_end = 0;
  while (name_end < content.size() && !isSpace(content[name_end])) ++name_end;
  if (!content.empty() && content.back() == '/') {
    std::string_view body = content.substr(0, content.size() - 1);
    // In "<a/>" the name scan runs over the slash to 2, the length of "a/", and is cut back to 1.
    // When whitespace follows the name, the scan has already stopped there.
    if (name_end == content.size()) name_end = body.size();
    Event ev{EventKind::kEmptyElement, body, name_end};
    // Returned before open is called, so an unexpanded empty element does not count towards the
    // nesting depth.
    if (!expand_empty_) return ev;
    ELV_TRY(open(body.substr(0, name_end)));
    state_ = 3;
    ev.kind = EventKind::kStart;
    return ev;
  }
  ELV_TRY(open(content.substr(0, name_end)));
  return Event{EventKind::kStart, content, name_end};
}

Status Reader::open(std::string_view name) {
  // Tested before the push, so the stack holds at most 256 names and the 257th nested start fails.
  if (opened_.size() >= kMaxDepth) {
    std::string message = "elements nested more than " + std::to_string(kMaxDepth) + " deep";
    return Fail(Error::Wrap(ErrTooDeep, "%v", syntax(message)).WithDetail(std::move(message)));
  }
  opened_.push_back(name);
  return Ok();
}

Result<Event> Reader::bang() {
  std::size_t bang_pos = pos_;
  ++pos_;
  if (pos_ >= data_.size()) return Fail(syntax("unexpected end of input after <!"));
  char form = data_[pos_];
  if (form != '-' && form != '[' && form != 'D' && form != 'd') {
    std::string m = "unexpected <!";
    // The cast keeps a byte such as 0xE9 from being sign-extended, so it is passed on as code
    // point U+00E9.
    AppendUTF8(m, static_cast<unsigned char>(form));
    return Fail(syntax(m));
  }
  std::size_t sel = pos_;
  std::size_t close = std::string_view::npos;
  std::size_t lts = 0, gts = 0;
  for (std::size_t j = sel; j < data_.size(); ++j) {
    char b = data_[j];
    std::size_t i = j - sel;
    if (b == '>') {
      bool ok = false;
      if (form == '-') {
        // i counts from the first "-", so 4 means that the opening and closing dashes do not
        // overlap: "<!---->" is an empty comment, "<!--->" is not closed. It also keeps
        // text.size() - 5 from wrapping.
        ok = i >= 4 && data_[j - 1] == '-' && data_[j - 2] == '-';
      } else if (form == '[') {
        ok = i >= 2 && data_[j - 1] == ']' && data_[j - 2] == ']';
      } else {
        // The DOCTYPE ends where the inner brackets balance. With two declarations inside, the
        // first ">" meets lts 1 and gts 0, the second 2 and 1, and the third 2 and 2, which closes
        // it.
        ok = lts == gts;
      }
      if (ok) {
        close = j;
        break;
      }
      ++gts;
    } else if (b == '<') {
      ++lts;
    }
  }
  if (close == std::string_view::npos) return Fail(syntax("unterminated <! markup"));
  pos_ = close + 1;
  std::string_view text = data_.substr(bang_pos, close - bang_pos);  // "!" and what follows
  if (text.starts_with("!--")) {
    return Event{EventKind::kComment, text.substr(3, text.size() - 5), 0};
  }
  if (form == '[' && text.size() >= 10 && equalFold8(text, "![CDATA[")) {
    return Event{EventKind::kCData, text.substr(8, text.size() - 10), 0};
  }
  if ((form == 'D' || form == 'd') && equalFold8(text, "!DOCTYPE")) {
    std::string_view rest = text.substr(8);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return Fail(syntax("empty DOCTYPE"));
    return Event{EventKind::kDoctype, rest, 0};
  }
  // Closed markup that matches none of the forms also lands here, such as "<![XDATA[x]]>".
  return Fail(syntax("unterminated <! markup"));
}

Status Reader::ReadToEnd(std::string_view name) {
  int depth = 0;
  for (;;) {
    ELV_ASSIGN(Event ev, Next());
    switch (ev.kind) {
      case EventKind::kEnd:
        return Fail(syntax("unexpected end of input looking for </" + std::string(name) + ">"));
      case EventKind::kStart:
        // An unexpanded empty element has its own kind and no end tag, so it must not raise depth;
        // an expanded one raises it and lowers it again.
        if (ev.Name() == name) ++depth;
        break;
      case EventKind::kEndTag:
        if (ev.data == name) {
          if (depth == 0) return Ok();
          --depth;
        }
        break;
      default:
        break;
    }
  }
}

Result<bool> AttrIter::Next(std::string_view& name, std::string_view& value) {
  auto done = [&]() {
    state_ = 3;
    return false;
  };
  const std::size_t n = data_.size();
  switch (state_) {
    // After a duplicate or an unquoted value, the rest is dropped up to the next whitespace, where
    // the following attribute can start.
    case 1:
    case 2:
      while (pos_ < n && !isSpace(data_[pos_])) ++pos_;
      if (pos_ >= n) return done();
      state_ = 0;
      break;
    case 3:
      return done();
    default:
      break;
  }
  while (pos_ < n && isSpace(data_[pos_])) ++pos_;
  if (pos_ >= n) return done();
  std::size_t start = pos_;
  while (pos_ < n && !isSpace(data_[pos_]) && data_[pos_] != '=') ++pos_;
  std::string_view nm = data_.substr(start, pos_ - start);
  auto without = [&]() { return syntax("attribute " + Quote(nm) + " without a value"); };
  if (pos_ >= n) {
    done();
    return Fail(without());
  }
  while (pos_ < n && isSpace(data_[pos_])) ++pos_;
  if (pos_ >= n) {
    done();
    return Fail(without());
  }
  if (data_[pos_] != '=') {
    state_ = 0;  // the byte starts the next name
    return Fail(without());
  }
  if (check_) {
    // Recorded before the value is looked at, so a name whose value turns out to be in error still
    // counts as seen.
    if (!seen_.insert(nm).second) {
      state_ = 2;
      return Fail(syntax("duplicate attribute " + Quote(nm)));
    }
  }
  ++pos_;
  while (pos_ < n && isSpace(data_[pos_])) ++pos_;
  if (pos_ >= n) {
    done();
    return Fail(without());
  }
  char q = data_[pos_];
  if (q != '"' && q != '\'') {
    state_ = 1;
    return Fail(syntax("unquoted value for attribute " + Quote(nm)));
  }
  std::size_t close = data_.find(q, pos_ + 1);
  if (close == std::string_view::npos) {
    done();
    return Fail(syntax("unclosed value for attribute " + Quote(nm)));
  }
  // Written only on success; after an error or at the end the caller's old values remain.
  name = nm;
  value = data_.substr(pos_ + 1, close - pos_ - 1);
  pos_ = close + 1;
  state_ = 0;
  return true;
}

bool AttrIter::NextOK(std::string_view& name, std::string_view& value) {
  for (;;) {
    // The loop ends because each failure either moves pos_ forward or marks the iterator as done.
    auto r = Next(name, value);
    if (r) return *r;
  }
}

Result<std::string> Decode(std::string_view bytes) {
  if (!ValidUTF8(bytes)) return Fail(Error(ErrInvalidUTF8, "invalid UTF-8"));
  return std::string(bytes);
}

Result<std::string> Unescape(std::string_view bytes) {
  if (!ValidUTF8(bytes)) return Fail(Error(ErrInvalidUTF8, "invalid UTF-8"));
  std::size_t amp = bytes.find('&');
  if (amp == std::string_view::npos) return std::string(bytes);
  std::string out;
  // A reference is longer than the UTF-8 it stands for, so this capacity is enough.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(bytes.substr(i, amp - i));
    std::size_t semi = bytes.find(';', amp + 1);
    std::size_t next_amp = bytes.find('&', amp + 1);
    // A second "&" before the ";" means that the first was not closed: in "a &x &amp;" the next
    // "&" is at 5 and the ";" at 9.
    if (semi == std::string_view::npos || (next_amp != std::string_view::npos && next_amp < semi)) {
      return Fail(syntax("unterminated entity"));
    }
    std::string_view name = bytes.substr(amp + 1, semi - amp - 1);
    if (!name.empty() && name[0] == '#') {
      ELV_ASSIGN(char32_t c, parseCharRef(name.substr(1)));
      AppendUTF8(out, c);
    } else if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name == "quot") {
      out.push_back('"');
    } else {
      return Fail(syntax("unrecognized entity &" + std::string(name) + ";"));
    }
    i = semi + 1;
    // Scanning goes on in the input, not in out, so "&amp;lt;" becomes "&lt;" and is not decoded
    // twice.
    amp = next_amp;
  }
  out.append(bytes.substr(i));
  return out;
}

}  // namespace elvarin::xmltok
