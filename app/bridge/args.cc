/*
 * Binds JSON keys to the caller's variables, then fills them in one pass over the text. The
 * builder methods only store a reader that holds a reference to its output, and nothing is read
 * until Decode walks the object and hands each known key to its reader. The key texts and outputs
 * must therefore outlive the Decode call. Outputs are written as their keys are met, so a failed
 * decode can leave some of them already changed.
 */
#include "app/bridge/args.h"

#include <limits>

namespace elvarin::bridge {

strictjson::DecodeOptions PageJSON() {
  strictjson::DecodeOptions o;
  o.tokenizer.allow_duplicate_names = false;
  o.tokenizer.validate_utf8 = true;
  o.tokenizer.max_depth = 64;
  o.reject_unknown = false;
  // The plain readers, such as Text and Bool, have no null check of their own and depend on this
  // option.
  o.null_as_absent = true;
  return o;
}

namespace {

// Consumes a null and reports it; anything else is left for the reader.
bool takeNull(strictjson::Decoder& d) {
  if (!d.NextIsNull()) return false;
  (void)d.Raw();
  return true;
}

}  // namespace

// Keys aren't checked for repeats here. If one is added twice, Decode uses the first reader.
Args& Args::add(std::string_view key, Reader r) {
  fields_.emplace_back(key, std::move(r));
  return *this;
}

Args& Args::Text(std::string_view key, std::string& out) {
  return add(key, [&out](strictjson::Decoder& d) { return d.String(out); });
}

Args& Args::OptText(std::string_view key, std::optional<std::string>& out) {
  return add(key, [&out](strictjson::Decoder& d) -> Status {
    if (takeNull(d)) {
      out.reset();
      return Ok();
    }
    // Reading into a local first leaves out unchanged when the value has the wrong type.
    std::string s;
    ELV_TRY(d.String(s));
    out = std::move(s);
    return Ok();
  });
}

Args& Args::Bool(std::string_view key, bool& out) {
  return add(key, [&out](strictjson::Decoder& d) { return d.Bool(out); });
}

Args& Args::OptBool(std::string_view key, std::optional<bool>& out) {
  return add(key, [&out](strictjson::Decoder& d) -> Status {
    if (takeNull(d)) {
      out.reset();
      return Ok();
    }
    bool b = false;
    ELV_TRY(d.Bool(b));
    out = b;
    return Ok();
  });
}

Args& Args::Int(std::string_view key, std::int64_t& out) {
  return add(key, [&out](strictjson::Decoder& d) {
    return d.Int(out, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  });
}

Args& Args::OptInt(std::string_view key, std::optional<std::int64_t>& out) {
  return add(key, [&out](strictjson::Decoder& d) -> Status {
    if (takeNull(d)) {
      out.reset();
      return Ok();
    }
    std::int64_t v = 0;
    ELV_TRY(d.Int(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
    out = v;
    return Ok();
  });
}

Args& Args::OptU32(std::string_view key, std::optional<std::uint32_t>& out) {
  return add(key, [&out](strictjson::Decoder& d) -> Status {
    if (takeNull(d)) {
      out.reset();
      return Ok();
    }
    std::uint64_t v = 0;
    // The limit is applied while reading, so the cast below can't cut the value: 4294967296 is
    // refused and doesn't become 0.
    ELV_TRY(d.Uint(v, std::numeric_limits<std::uint32_t>::max()));
    out = static_cast<std::uint32_t>(v);
    return Ok();
  });
}

Args& Args::TextList(std::string_view key, std::vector<std::string>& out) {
  return add(key, [&out](strictjson::Decoder& d) -> Status {
    // Clearing first makes null give an empty list and keeps earlier contents from mixing with the
    // new ones.
    out.clear();
    if (takeNull(d)) return Ok();
    return d.Array([&]() -> Status {
      std::string s;
      ELV_TRY(d.String(s));
      out.push_back(std::move(s));
      return Ok();
    });
  });
}

Args& Args::IntList(std::string_view key, std::vector<std::int64_t>& out) {
  return add(key, [&out](strictjson::Decoder& d) -> Status {
    out.clear();
    if (takeNull(d)) return Ok();
    return d.Array([&]() -> Status {
      std::int64_t v = 0;
      // Because null_as_absent is set, Int would take a null as zero, and [3, null] would become 3
      // and 0. In a list of indexes that would pick an item nobody named.
      if (d.NextIsNull()) return Fail(Error(ErrBadArgs, "null in a list of integers"));
      ELV_TRY(d.Int(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
      out.push_back(v);
      return Ok();
    });
  });
}

Args& Args::Raw(std::string_view key, std::optional<std::string>& out) {
  return add(key, [&out](strictjson::Decoder& d) -> Status {
    if (takeNull(d)) {
      out.reset();
      return Ok();
    }
    ELV_ASSIGN(std::string_view raw, d.Raw());
    // Copied, so the kept text doesn't depend on how long the decoder's view lasts.
    out = std::string(raw);
    return Ok();
  });
}

// For null, read isn't called and the record keeps its starting values. Otherwise read must
// consume the whole object, since the outer decoder goes on from where it stops.
Args& Args::Object(std::string_view key, std::function<Status(strictjson::Decoder&)> read) {
  return add(key, [read = std::move(read)](strictjson::Decoder& d) -> Status {
    if (takeNull(d)) return Ok();
    if (d.Peek() != strictjson::TokenKind::kBeginObject) return Fail(Error(ErrBadArgs, "not an object"));
    return read(d);
  });
}

Status Args::Decode(std::string_view text) {
  // Nothing is written in this case, so the zero values come from how the caller initialized its
  // variables.
  if (text.empty() || text == "null") return Ok();
  strictjson::Decoder d(text, PageJSON());
  auto bad = [](const Error&) { return Fail(Error(ErrBadArgs, "bad arguments")); };
  if (d.Peek() != strictjson::TokenKind::kBeginObject) return Fail(Error(ErrBadArgs, "not an object"));
  auto st = d.Object([&](std::string_view name) -> Status {
    for (auto& [key, read] : fields_) {
      if (key == name) return read(d);
    }
    return d.Unknown(name);
  });
  if (!st) return bad(st.error());
  // Without this check, text after the closing brace would go unnoticed.
  if (auto end = d.End(); !end) return bad(end.error());
  return Ok();
}

}  // namespace elvarin::bridge
