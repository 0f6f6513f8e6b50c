/*
 * Turns the JSON that comes from the browser side into checked records and builds the JSON
 * replies. ParseEnvelope limits the size, parses the text, checks the envelope's version and
 * caller, passes the inner value to ParseRequestValue and compares the caller with the allow lists
 * last. ParseRequestValue reads the id before the version and the type, refuses unknown members,
 * then applies the field rules of the type. Field rules return a plain bool, and the two parsers
 * turn a refusal into a ProtoError, which ErrorResponse can make into a reply. No state is kept
 * between calls.
 */
#include "core/protocol/protocol.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"
#include "core/matching/match.h"

namespace elvarin::protocol {

namespace {

// The positions must follow the enumerators of RequestType: TypeName uses the enum value as an
// index and TypeFromName casts the index back. A name inserted at another place than its
// enumerator would shift the types after it. With fewer than 10 names the rest would be empty
// texts, and an empty type would then be found.
constexpr std::array<std::string_view, 10> kTypeNames = {
    "status", "open_app", "list_matches", "get_fill", "copy",
    "list_passkeys", "create_passkey", "assert_passkey", "classify_login", "save_login",
};

// Members each type may carry besides "v", "id" and "type".
std::span<const std::string_view> membersOf(RequestType t) {
  // Static, because the returned span still points into these arrays after the call. onlyKeys
  // refuses a request with a name missing here before a field rule sees it, so a new field needs
  // its name here and its rule in ParseRequestValue.
  static constexpr std::string_view kListMatches[] = {"origin"};
  static constexpr std::string_view kGetFill[] = {"entry_id", "origin", "allow_related"};
  static constexpr std::string_view kCopy[] = {"entry_id", "field", "origin", "allow_related"};
  static constexpr std::string_view kListPasskeys[] = {"origin", "rp_id"};
  static constexpr std::string_view kCreatePasskey[] = {
      "origin", "rp_id", "rp_name", "user_id", "user_name", "user_display_name",
      "challenge", "pub_key_algs", "exclude_ids", "vault_id"};
  static constexpr std::string_view kAssertPasskey[] = {"origin", "rp_id", "challenge", "allow_ids", "passkey_id"};
  static constexpr std::string_view kLogin[] = {"origin", "username", "password"};
  static constexpr std::string_view kSaveLogin[] = {"origin", "username", "password", "update"};
  switch (t) {
    case RequestType::kStatus:
    case RequestType::kOpenApp:
      return {};
    case RequestType::kListMatches:
      return kListMatches;
    case RequestType::kGetFill:
      return kGetFill;
    case RequestType::kCopy:
      return kCopy;
    case RequestType::kListPasskeys:
      return kListPasskeys;
    case RequestType::kCreatePasskey:
      return kCreatePasskey;
    case RequestType::kAssertPasskey:
      return kAssertPasskey;
    case RequestType::kClassifyLogin:
      return kLogin;
    case RequestType::kSaveLogin:
      return kSaveLogin;
  }
  // Reached only by a value outside the enumerators, which gets no members of its own.
  return {};
}

ProtoError protoErr(std::optional<std::string> id, ErrorCode code) { return ProtoError{std::move(id), std::string(code)}; }

// Compares ranges instead of calling std::isalnum, whose answer depends on the locale and which
// must not be given a negative char.
bool isASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Checks the alphabet and the length of the encoded text and decodes nothing: "a" passes, while
// "a=" fails because padding is not in the alphabet.
bool validB64URL(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isASCIIAlnum(c) || c == '-' || c == '_'; });
}

// Every member name is "v", "id", "type" or one of the type's own.
bool onlyKeys(const Value& obj, std::span<const std::string_view> allowed) {
  for (const auto& m : obj.Members()) {
    if (m.name == "v" || m.name == "id" || m.name == "type") continue;
    if (std::find(allowed.begin(), allowed.end(), m.name) == allowed.end()) return false;
  }
  return true;
}

// The value of "v" when it is a plain unsigned integer.
std::optional<std::uint64_t> versionOf(const Value* v) {
  // The number is judged by its text, so 1.0 and 1e0 give no version although they equal 1.
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  return strictjson::Uint64(v->Text());
}

// Unicode White_Space, on text that the JSON reader has already checked to be UTF-8.
bool hasNonSpace(std::string_view s) {
  // Decodes one character per round and stops at the first that is not white space. The bytes E3
  // 80 80 give 3 << 12 = 0x3000, and C2 A0 give 2 << 6 | 0x20 = 0xA0, both in the list below. A
  // text of just these two runs to its end and returns false, as an empty text does.
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b, len = 1;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
      c = (b & 0x1F) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3F), len = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
      c = (b & 0x0F) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6 |
          (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      len = 3;
    } else {
      // A sequence cut short by the end of the text would also land here, since the branches above
      // first check that their bytes exist.
      return true;  // four-byte characters are never white space
    }
    bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                 (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                 c == 0x3000;
    if (!space) return true;
    i += len;
  }
  return false;
}

// The field rules. Each returns false when the request must be refused.

bool getStr(const Value& obj, std::string_view name, std::string& out) {
  // A missing member and one of another type get the same answer, and out keeps its old value in
  // both cases.
  const Value* v = obj.Find(name);
  if (v == nullptr || !v->IsString()) return false;
  out = v->Text();
  return true;
}

// The length is checked before the text goes to ParsePageOrigin. The text is stored as sent, not
// in a parsed form.
bool originField(const Value& obj, std::string& out) {
  std::string s;
  if (!getStr(obj, "origin", s) || s.empty() || s.size() > 2048) return false;
  if (!matching::ParsePageOrigin(s)) return false;
  out = std::move(s);
  return true;
}

// The extra "." and ":" make "a1.b:c-_" valid, while "e/1" is refused.
bool entryIDField(const Value& obj, std::string& out) {
  std::string s;
  if (!getStr(obj, "entry_id", s) || !validToken(s, 128, ".:")) return false;
  out = std::move(s);
  return true;
}

// The comparison is exact, so "Password" is refused.
bool fieldField(const Value& obj, std::string& out) {
  std::string s;
  if (!getStr(obj, "field", s) || (s != kFieldUsername && s != kFieldPassword)) return false;
  out = std::move(s);
  return true;
}

// A missing member means false and passes. A member that is present must be a real boolean: null
// and "true" are refused.
bool boolField(const Value& obj, std::string_view name, bool& out) {
  const Value* v = obj.Find(name);
  if (v == nullptr) {
    out = false;
    return true;
  }
  if (!v->IsBool()) return false;
  out = v->AsBool();
  return true;
}

// Both members are required, and the limits count bytes. A user name of white space alone is
// refused, yet a stored one keeps its outer spaces. A password needs one byte or more, so spaces
// alone pass. A member that passes is stored even if the other fails; ParseRequestValue then drops
// the whole record.
bool loginFields(const Value& obj, Request& r) {
  const Value* u = obj.Find("username");
  const Value* p = obj.Find("password");
  bool ok = true;
  if (u == nullptr || !u->IsString() || u->Text().size() > 1000 || !hasNonSpace(u->Text())) {
    ok = false;
  } else {
    r.Username = u->Text();
  }
  if (p == nullptr || !p->IsString() || p->Text().empty() || p->Text().size() > 10000) {
    ok = false;
  } else {
    r.Password = SecretString(p->Text());
  }
  return ok;
}

bool b64urlField(const Value& obj, std::string_view name, std::string& out) {
  std::string s;
  if (!getStr(obj, name, s) || !validB64URL(s, 2048)) return false;
  out = std::move(s);
  return true;
}

// A missing list passes and leaves out as it was, so the caller can't tell it from an empty one.
// The items are gathered in a local list first, so a bad item late in the array leaves no partial
// result in out.
bool b64urlList(const Value& obj, std::string_view name, std::vector<std::string>& out) {
  const Value* v = obj.Find(name);
  if (v == nullptr) return true;
  if (!v->IsArray() || v->Items().size() > 64) return false;
  std::vector<std::string> ids;
  for (const auto& item : v->Items()) {
    if (!item.IsString() || !validB64URL(item.Text(), 256)) return false;
    ids.push_back(item.Text());
  }
  out = std::move(ids);
  return true;
}

// An integer written without ".", "e", "E" or "+", in -65535 to 65535.
std::optional<std::int64_t> jsonInt(const Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  std::string_view s = v.Text();
  bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is tested after each digit, so n is at most 65535 before this step and at most
    // 655359 after it, and a number of any length can't overflow. For 65536, n goes from 6553 to
    // 65536 and is refused. Since the sign is taken off first, -65536 is refused too, and -0
    // becomes 0.
    n = n * 10 + (c - '0');
    if (n > 65535) return std::nullopt;
  }
  return negative ? -n : n;
}

// Follows b64urlList: missing passes, null is refused, and out changes only when the whole list is
// good.
bool intList(const Value& obj, std::string_view name, std::vector<std::int64_t>& out) {
  const Value* v = obj.Find(name);
  if (v == nullptr) return true;
  if (!v->IsArray() || v->Items().size() > 16) return false;
  std::vector<std::int64_t> algs;
  for (const auto& item : v->Items()) {
    auto n = jsonInt(item);
    if (!n) return false;
    algs.push_back(*n);
  }
  out = std::move(algs);
  return true;
}

// Texts that never fail: another type or a longer text leaves the field empty.
void optionalString(const Value& obj, std::string_view name, std::size_t max, std::string& out) {
  // out is not cleared here; it ends up empty because ParseRequestValue starts from a fresh
  // record.
  const Value* v = obj.Find(name);
  if (v != nullptr && v->IsString() && v->Text().size() <= max) out = v->Text();
}

bool callerFromJSON(const Value* v, Caller& out) {
  // With exactly two members, and both names found below, there is no room for a third name. An
  // empty extension passes here and is left to Caller::IsAllowed.
  if (v == nullptr || !v->IsObject() || v->Members().size() != 2) return false;
  const Value* browser = v->Find("browser");
  const Value* extension = v->Find("extension");
  if (browser == nullptr || !browser->IsString() ||
      (browser->Text() != kBrowserChrome && browser->Text() != kBrowserFirefox)) {
    return false;
  }
  if (extension == nullptr || !extension->IsString() || extension->Text().size() > 128) return false;
  out.Browser = browser->Text();
  out.Extension = extension->Text();
  return true;
}

}  // namespace

// type must be one of the enumerators, as it indexes the table without a check.
std::string_view TypeName(RequestType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

// The match is exact and case-sensitive, so "Status" gives nothing.
std::optional<RequestType> TypeFromName(std::string_view name) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<RequestType>(i);
  }
  return std::nullopt;
}

bool validToken(std::string_view text, std::size_t max, std::string_view extra) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    if (isASCIIAlnum(c) || c == '-' || c == '_') continue;
    // Bytes from 0x80 up are refused even if extra contains them; otherwise single bytes of a
    // longer UTF-8 character could match one by one.
    if (static_cast<unsigned char>(c) < 0x80 && extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::expected<RequestMsg, ProtoError> ParseRequestValue(const Value& v) {
  if (!v.IsObject()) return std::unexpected(protoErr(std::nullopt, kBadRequest));

  std::optional<std::string> id;
  // A bad id is not refused yet. It stays unset, so the version check comes first and its error
  // then carries no id.
  if (const Value* idv = v.Find("id"); idv != nullptr && idv->IsString() && validToken(idv->Text(), 64, "")) {
    id = idv->Text();
  }

  auto version = versionOf(v.Find("v"));
  // A version that can't be read is a bad request here, while a readable one other than kVersion
  // is unsupported. ParseEnvelope answers kUnsupportedVersion in both cases.
  if (!version) return std::unexpected(protoErr(id, kBadRequest));
  if (*version != kVersion) return std::unexpected(protoErr(id, kUnsupportedVersion));

  if (!id) return std::unexpected(protoErr(std::nullopt, kBadRequest));

  const Value* typev = v.Find("type");
  std::optional<RequestType> type;
  if (typev != nullptr && typev->IsString()) type = TypeFromName(typev->Text());
  // The type must be known before its member list can be looked up; the || keeps *type from being
  // read when it is unset.
  if (!type || !onlyKeys(v, membersOf(*type))) return std::unexpected(protoErr(id, kBadRequest));

  RequestMsg msg;
  msg.ID = *id;
  Request& r = msg.Request;
  r.Type = *type;
  PasskeyReq& pk = r.Passkey;
  bool ok = true;
  // The argument is evaluated before the call, so later rules still run after a failure, and ok
  // can't return to true. The optionalString calls stand outside rule because they have no result
  // to report.
  auto rule = [&ok](bool passed) { ok = ok && passed; };
  switch (*type) {
    case RequestType::kStatus:
    case RequestType::kOpenApp:
      break;
    case RequestType::kListMatches:
      rule(originField(v, r.Origin));
      break;
    case RequestType::kGetFill:
      rule(entryIDField(v, r.EntryID));
      rule(originField(v, r.Origin));
      rule(boolField(v, "allow_related", r.AllowRelated));
      break;
    case RequestType::kCopy:
      rule(entryIDField(v, r.EntryID));
      rule(fieldField(v, r.Field));
      rule(originField(v, r.Origin));
      rule(boolField(v, "allow_related", r.AllowRelated));
      break;
    case RequestType::kListPasskeys:
      rule(originField(v, r.Origin));
      optionalString(v, "rp_id", 253, pk.RPID);
      break;
    case RequestType::kCreatePasskey:
      rule(originField(v, r.Origin));
      optionalString(v, "rp_id", 253, pk.RPID);
      optionalString(v, "rp_name", 256, pk.RPName);
      rule(b64urlField(v, "user_id", pk.UserID));
      optionalString(v, "user_name", 256, pk.UserName);
      optionalString(v, "user_display_name", 256, pk.UserDisplay);
      rule(b64urlField(v, "challenge", pk.Challenge));
      rule(intList(v, "pub_key_algs", pk.PubKeyAlgs));
      rule(b64urlList(v, "exclude_ids", pk.ExcludeIDs));
      optionalString(v, "vault_id", 64, pk.VaultID);
      break;
    case RequestType::kAssertPasskey:
      rule(originField(v, r.Origin));
      optionalString(v, "rp_id", 253, pk.RPID);
      rule(b64urlField(v, "challenge", pk.Challenge));
      rule(b64urlList(v, "allow_ids", pk.AllowIDs));
      optionalString(v, "passkey_id", 128, pk.PasskeyID);
      break;
    case RequestType::kClassifyLogin:
      rule(originField(v, r.Origin));
      rule(loginFields(v, r));
      break;
    case RequestType::kSaveLogin:
      rule(originField(v, r.Origin));
      rule(loginFields(v, r));
      rule(boolField(v, "update", r.Update));
      break;
  }
  // Drops the partly filled record; the error doesn't tell which field failed.
  if (!ok) return std::unexpected(protoErr(id, kBadRequest));
  return msg;
}

std::expected<Envelope, ProtoError> ParseEnvelope(ByteView frame) {
  // Comes before parsing, so an oversized frame costs no parsing work.
  if (frame.size() > kMaxToApp) return std::unexpected(protoErr(std::nullopt, kBadRequest));
  auto parsed = strictjson::ParseValue(AsText(frame));
  if (!parsed || !parsed->IsObject()) return std::unexpected(protoErr(std::nullopt, kBadRequest));
  const Value& env = *parsed;
  for (const auto& m : env.Members()) {
    if (m.name != "v" && m.name != "caller" && m.name != "request") {
      return std::unexpected(protoErr(std::nullopt, kBadRequest));
    }
  }
  auto version = versionOf(env.Find("v"));
  if (!version || *version != kVersion) return std::unexpected(protoErr(std::nullopt, kUnsupportedVersion));
  Envelope out;
  if (!callerFromJSON(env.Find("caller"), out.Caller)) return std::unexpected(protoErr(std::nullopt, kBadRequest));
  const Value* request = env.Find("request");
  // A missing request is replaced by a null value, which is not an object and so becomes a bad
  // request without an id.
  auto msg = ParseRequestValue(request != nullptr ? *request : Value());
  if (!msg) return std::unexpected(std::move(msg).error());
  // Done after the request is parsed so that the refusal can carry its id. As a result, an
  // unlisted caller with a faulty request gets the error of that request instead.
  if (!out.Caller.IsAllowed()) return std::unexpected(protoErr(msg->ID, kNotAllowed));
  out.Msg = std::move(*msg);
  return out;
}

Result<std::string> Marshal(const Value& v) { return strictjson::Marshal(v); }

Value ErrorResponse(const std::optional<std::string>& id, std::string_view code, std::string_view message) {
  Value err = Value::Object();
  err.Set("code", Value::String(std::string(code)));
  err.Set("message", Value::String(std::string(message.empty() ? DefaultMessage(code) : message)));
  Value out = Value::Object();
  out.Set("v", Value::Uint(kVersion));
  // A default Value is null, so the "id" member is present even when no id is known.
  out.Set("id", id ? Value::String(*id) : Value());
  out.Set("ok", Value::Bool(false));
  out.Set("error", std::move(err));
  return out;
}

Value OKResponse(std::string_view id, Value result) {
  Value out = Value::Object();
  out.Set("v", Value::Uint(kVersion));
  out.Set("id", Value::String(std::string(id)));
  out.Set("ok", Value::Bool(true));
  out.Set("result", std::move(result));
  return out;
}

std::string_view DefaultMessage(std::string_view code) {
  struct Text {
    ErrorCode code;
    std::string_view message;
  };
  static constexpr Text kTexts[] = {
      {kBadRequest, "The request was not valid."},
      {kUnsupportedVersion, "The Elvarin app and extension versions don't match. Please update both."},
      {kNotAllowed, "This extension isn't allowed to use Elvarin."},
      {kLocked, "Elvarin is locked. Unlock it in the Elvarin app."},
      {kSetupRequired, "Finish setting up the Elvarin app first."},
      {kRateLimited, "Too many requests. Wait a minute and try again."},
      {kNoMatch, "That login isn't saved for this website."},
      {kEntryChanged, "That login changed. Please open Elvarin in the toolbar again."},
      {kAlreadyRegistered, "This website already has a passkey from Elvarin."},
      {kAppNotRunning, "The Elvarin app isn't open."},
      {kInternal, "Something went wrong in Elvarin."},
  };
  // An exact search; an unknown or empty code falls through to the text below.
  for (const auto& t : kTexts) {
    if (t.code == code) return t.message;
  }
  return "Something went wrong in Elvarin.";
}

Value Caller::JSON() const {
  Value out = Value::Object();
  out.Set("browser", Value::String(Browser));
  out.Set("extension", Value::String(Extension));
  return out;
}

std::vector<std::string> ChromeAllowedOrigins() {
  std::vector<std::string> out;
  // The closing slash is part of the origin, and Caller::IsAllowed compares whole texts, so an
  // origin without it doesn't match.
  for (auto id : ChromeExtensionIDs()) out.push_back("chrome-extension://" + std::string(id) + "/");
  return out;
}

bool Caller::IsAllowed() const {
  // Each browser is checked against its own list alone, so an id listed for one is refused when
  // sent under the other's name.
  if (Browser == kBrowserChrome) {
    for (const auto& origin : ChromeAllowedOrigins()) {
      if (Extension == origin) return true;
    }
    return false;
  }
  if (Browser == kBrowserFirefox) {
    auto ids = FirefoxExtensionIDs();
    return std::find(ids.begin(), ids.end(), Extension) != ids.end();
  }
  return false;
}

std::optional<Caller> CallerFromArgs(std::span<const std::string> args) {
  // Starts at 1 to skip the program path. The origin is accepted at any later position, since
  // other arguments may stand before it. The allow lists are not consulted here.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("chrome-extension://")) return Caller{std::string(kBrowserChrome), args[i]};
  }
  if (args.size() >= 3) {
    // Firefox passes the manifest path and then the add-on id. A copy is lowercased so that
    // "app.JSON" is recognised too; the id itself is returned unchanged.
    std::string first = args[1];
    for (char& c : first) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (first.ends_with(".json")) return Caller{std::string(kBrowserFirefox), args[2]};
  }
  return std::nullopt;
}

void WipeValue(Value& v) {
  // Runs on a value of any kind and then goes down through items and members. Member names are
  // left as they are.
  WipeString(v.Text());
  for (auto& item : v.Items()) WipeValue(item);
  for (auto& m : v.Members()) WipeValue(m.value);
}

bool IsVersion(const Value& v) {
  auto n = versionOf(&v);
  return n && *n == kVersion;
}

}  // namespace elvarin::protocol
