/*
 * Turns the page's JSON into option structs. Each public function starts from a struct of defaults
 * and passes a callback to a shared driver, which calls it with each member name; the callback
 * reads the value into the matching field or reports the name as unknown. The first error ends
 * decoding, and the partly filled struct is not returned.
 */
#include <algorithm>
#include <functional>

#include "core/generator/generator.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"

namespace elvarin::generator {

namespace {

// A count: a JSON number made of digits only; larger values are taken as kMaxCount.
Status readCount(strictjson::Decoder& d, std::string_view name, std::uint32_t& out) {
  // Working on the number's text allows counts of any length and lets 1e3 or 2.5 be refused by
  // their characters.
  std::string raw;
  if (auto r = d.RawNumber(raw); !r) {
    return Fail(Error(ErrBadOptions, "“" + std::string(name) + "” must be a whole number.").WithCause(r.error()));
  }
  if (raw.empty() || raw.find_first_not_of("0123456789") != std::string::npos)
    return Fail(ErrBadOptions, "“" + std::string(name) + "” must be a whole number of zero or more.");
  std::size_t start = raw.find_first_not_of('0');
  std::string_view digits = start == std::string::npos ? std::string_view("0") : std::string_view(raw).substr(start);
  // Ten digits reach at most 9,999,999,999, which fits in 64 bits; longer values are above the
  // limit anyway. 2147483648 has ten digits and is lowered by the min below.
  if (digits.size() > 10) {
    out = kMaxCount;
    return Ok();
  }
  std::uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  out = static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kMaxCount));
  return Ok();
}

Status readFlag(strictjson::Decoder& d, std::string_view name, bool& out) {
  if (auto r = d.Bool(out); !r)
    return Fail(Error(ErrBadOptions, "“" + std::string(name) + "” must be true or false.").WithCause(r.error()));
  return Ok();
}

Status decode(std::string_view json, const std::function<Status(strictjson::Decoder&, std::string_view)>& member) {
  // Runs over the whole text first, so a null is refused even inside a member that would be
  // ignored.
  ELV_TRY(strictjson::RejectNull(json));
  strictjson::DecodeOptions options;
  // Lets the callbacks' d.Unknown(name) pass over other members instead of failing.
  options.reject_unknown = false;
  strictjson::Decoder d(json, options);
  ELV_TRY(d.Object([&](std::string_view name) { return member(d, name); }));
  // Refuses anything left after the object, such as a second one.
  return d.End();
}

}  // namespace

Result<PasswordOptions> DecodePasswordOptions(std::string_view json) {
  // Members absent from the JSON keep these defaults.
  PasswordOptions o;
  ELV_TRY(decode(json, [&](strictjson::Decoder& d, std::string_view name) -> Status {
    if (name == "length") return readCount(d, name, o.length);
    if (name == "uppercase") return readFlag(d, name, o.uppercase);
    if (name == "lowercase") return readFlag(d, name, o.lowercase);
    if (name == "numbers") return readFlag(d, name, o.numbers);
    if (name == "symbols") return readFlag(d, name, o.symbols);
    if (name == "minNumbers") return readCount(d, name, o.minNumbers);
    if (name == "minSymbols") return readCount(d, name, o.minSymbols);
    if (name == "avoidAmbiguous") return readFlag(d, name, o.avoidAmbiguous);
    return d.Unknown(name);
  }));
  return o;
}

// Ranges are not applied here: 20 words stay 20 until Passcode clamps them.
Result<PasscodeOptions> DecodePasscodeOptions(std::string_view json) {
  PasscodeOptions o;
  ELV_TRY(decode(json, [&](strictjson::Decoder& d, std::string_view name) -> Status {
    if (name == "words") return readCount(d, name, o.words);
    if (name == "number") return readFlag(d, name, o.number);
    if (name == "symbol") return readFlag(d, name, o.symbol);
    return d.Unknown(name);
  }));
  return o;
}

}  // namespace elvarin::generator
