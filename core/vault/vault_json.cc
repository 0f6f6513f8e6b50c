// The vault file's JSON: the container (read leniently about repeated names, strictly about
// everything else) and the payload plaintext (strict throughout).
#include <functional>

#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/tokenizer.h"
#include "core/internal/strictjson/writer.h"
#include "core/vault/errors.h"
#include "core/vault/format_internal.h"

namespace elvarin::vault::internal {

namespace sj = strictjson;

namespace {

// ---- Container -------------------------------------------------------------------------------

Status readSealed(sj::Decoder& d, RawSealed& s) {
  // Each flag is set before its value is read, so presence is recorded apart from content: an
  // empty "alg" still counts as present. A missing member is no error here; its flag simply stays
  // as it was, for the user of the struct to judge.
  return d.Object([&](std::string_view name) -> Status {
    if (name == "alg") {
      s.has_alg = true;
      return d.String(s.alg);
    }
    if (name == "nonce") {
      s.has_nonce = true;
      return d.StringInPlace(s.nonce);
    }
    if (name == "ciphertext") {
      s.has_ciphertext = true;
      return d.StringInPlace(s.ciphertext);
    }
    // With reject_unknown set, as DecodeContainer does, a name outside the three above fails the
    // strict pass.
    return d.Unknown(name);
  });
}

// Takes the numbers as they stand: nothing here checks a range for memory, iterations or
// parallelism. The salt is read as plain text although WriteFileText writes it as base64, so
// decoding it is left to the user of RawKdf.
Status readKdf(sj::Decoder& d, RawKdf& k) {
  return d.Object([&](std::string_view name) -> Status {
    if (name == "alg") {
      k.has_alg = true;
      return d.String(k.alg);
    }
    if (name == "version") {
      k.has_version = true;
      return d.Uint(k.version);
    }
    if (name == "memory_kib") {
      k.has_memory = true;
      return d.Uint(k.memory_kib);
    }
    if (name == "iterations") {
      k.has_iterations = true;
      return d.Uint(k.iterations);
    }
    if (name == "parallelism") {
      k.has_parallelism = true;
      return d.Uint(k.parallelism);
    }
    if (name == "salt") {
      k.has_salt = true;
      return d.String(k.salt);
    }
    return d.Unknown(name);
  });
}

// All five members are read as strings. WriteFileText writes all but "id" as base64, and this
// reader neither decodes them nor checks the signature.
Status readAccount(sj::Decoder& d, RawAccount& a) {
  return d.Object([&](std::string_view name) -> Status {
    if (name == "id") {
      a.has_id = true;
      return d.String(a.id);
    }
    if (name == "secret_key_id") {
      a.has_skid = true;
      return d.String(a.secret_key_id);
    }
    if (name == "x25519_public") {
      a.has_x = true;
      return d.String(a.x25519_public);
    }
    if (name == "ed25519_public") {
      a.has_ed = true;
      return d.String(a.ed25519_public);
    }
    if (name == "signature") {
      a.has_sig = true;
      return d.String(a.signature);
    }
    return d.Unknown(name);
  });
}

// The two sealed members share readSealed, so they have the same shape as those at the top level.
// WriteFileText leaves "key_wrap" out for some vaults, which is why has_key_wrap matters to
// whoever reads the result.
Status readVault(sj::Decoder& d, RawVault& v) {
  return d.Object([&](std::string_view name) -> Status {
    if (name == "id") {
      v.has_id = true;
      return d.String(v.id);
    }
    if (name == "key_wrap") {
      v.has_key_wrap = true;
      return readSealed(d, v.key_wrap);
    }
    if (name == "payload") {
      v.has_payload = true;
      return readSealed(d, v.payload);
    }
    return d.Unknown(name);
  });
}

// format receives the last "format" member's text.
Status readContainer(sj::Decoder& d, RawContainer& c, std::string& format) {
  // "format" and "version" get no presence flag; DecodeContainer judges their values instead. A
  // text without "format" leaves the string empty, which then fails the comparison with kFormat.
  return d.Object([&](std::string_view name) -> Status {
    if (name == "format") return d.String(format);
    if (name == "version") return d.Uint(c.version);
    if (name == "kdf") {
      c.has_kdf = true;
      // Since repeated names are allowed, a second "kdf" is read into the same struct as the
      // first. Members that only the earlier object had keep their values and flags; the later one
      // overrides just what it names. The account and sealed members behave alike.
      return readKdf(d, c.kdf);
    }
    if (name == "account") {
      c.has_account = true;
      return readAccount(d, c.account);
    }
    if (name == "keyring") {
      c.has_keyring = true;
      return readSealed(d, c.keyring);
    }
    if (name == "key_wrap") {
      c.has_key_wrap = true;
      return readSealed(d, c.key_wrap);
    }
    if (name == "payload") {
      c.has_payload = true;
      return readSealed(d, c.payload);
    }
    if (name == "vaults") {
      c.has_vaults = true;
      // The list, unlike the nested objects, starts afresh on a repeated name: after an array of
      // two vaults and then an array of one, c.vaults holds one element, not three.
      c.vaults.clear();
      return d.Array([&]() -> Status {
        // The element is added first and filled in place. The reference from back() stays valid
        // during readVault because nothing in there adds to c.vaults.
        c.vaults.emplace_back();
        return readVault(d, c.vaults.back());
      });
    }
    return d.Unknown(name);
  });
}

// Both passes of DecodeContainer take their tokenizer settings from here. If they differed, the
// walk could judge a text by other rules than the strict pass did, and the reason it reports would
// no longer fit.
sj::TokenizerOptions containerTokens() {
  sj::TokenizerOptions o;
  o.allow_duplicate_names = true;
  return o;
}

}  // namespace

// Only the first pass can return a container; the second exists to choose an error. Its order is
// fixed: unreadable text, then wrong format, then bad version, then newer version, then wrong
// structure. For example, a well-formed text with version 4 and an unknown member fails the strict
// pass, yet the walk reports ErrNewerVersion; the same text with version 2 gives "unexpected
// structure".
Result<RawContainer> DecodeContainer(ByteView file) {
  const std::string_view text = AsText(file);
  sj::DecodeOptions options;
  options.tokenizer = containerTokens();
  options.reject_unknown = true;

  // A sound file is read in one pass. When the strict decoding takes the whole text, the
  // text is one well-formed object (the same tokens, under the same options, as the walk
  // below), every format and version member has been read by type with the last one kept,
  // and the checks of format and version below give what they would give after that walk.
  // Any failure of this pass leaves the reason to the reader's checks in their order.
  {
    sj::Decoder d(text, options);
    RawContainer c;
    std::string format;
    // End() refuses anything after the closing brace. If either call fails, the partly filled c is
    // dropped with this block and the walk below starts again from the beginning of the text.
    if (readContainer(d, c, format) && d.End()) {
      if (format != kFormat) return Fail(MalformedError("not an Elvarin vault"));
      if (c.version == 0) return Fail(MalformedError("bad version"));
      // Versions 1 to 3 pass. Supporting a further version means raising this bound and the one
      // after the walk together, or the two passes will disagree.
      if (c.version > 3) return FailWith(ErrNewerVersion);
      return c;
    }
  }

  const Error unreadable = MalformedError("not readable");

  // One walk over the top-level object checks that the text is exactly one well-formed value
  // (an object) and notes the last occurrences of format and version; both are judged only
  // once the whole text is known to be readable.
  bool format_ok = false, version_ok = false;
  std::uint64_t version = 0;
  {
    sj::Tokenizer tz(text, containerTokens());
    auto open = tz.Next();
    if (!open || open->kind != sj::TokenKind::kBeginObject) return Fail(unreadable);
    for (;;) {
      auto name = tz.Next();
      if (!name) return Fail(unreadable);
      if (name->kind == sj::TokenKind::kEndObject) break;
      if (name->kind != sj::TokenKind::kName) return Fail(unreadable);
      const bool is_format = name->text == "format", is_version = name->text == "version";
      // Peek leaves the value unread, so the code can still choose between taking it as one token
      // and skipping it whole, which an object or array needs.
      sj::TokenKind kind = tz.Peek();
      if ((is_format || is_version) && (kind == sj::TokenKind::kString || kind == sj::TokenKind::kNumber)) {
        auto value = tz.Next();
        if (!value) return Fail(unreadable);
        if (is_format) {
          // Each occurrence overwrites the verdict, so the last one decides: a right format
          // followed by a wrong string ends as false. A number never matches, whatever its text.
          format_ok = kind == sj::TokenKind::kString && value->text == kFormat;
        } else {
          // A version given as a string, such as "3", yields no value: version_ok becomes false
          // and version 0, even if an earlier "version" was a good number.
          auto v = kind == sj::TokenKind::kNumber ? sj::Uint64(value->raw) : std::nullopt;
          version_ok = v.has_value();
          version = v.value_or(0);
        }
        continue;
      }
      // Skipping still tokenizes the value, so a syntax error deep inside a member of no interest
      // makes the whole text unreadable.
      if (!tz.SkipValue()) return Fail(unreadable);
      // Reaching this point with one of the two names means the value was neither string nor
      // number, for instance null. That cancels an earlier good occurrence, in keeping with the
      // last one deciding.
      if (is_format) format_ok = false;
      if (is_version) version_ok = false;
    }
    // The loop ended at the top-level closing brace; a second value or stray text after it is
    // caught here.
    auto end = tz.Next();
    if (!end || end->kind != sj::TokenKind::kEnd) return Fail(unreadable);
  }
  if (!format_ok) return Fail(MalformedError("not an Elvarin vault"));
  if (!version_ok || version == 0) return Fail(MalformedError("bad version"));
  if (version > 3) return FailWith(ErrNewerVersion);

  // Nulls and every deviation from the container's shape give the same reason; the strict
  // decoding above refuses a null wherever it stands, since every member is read by type,
  // and it did not take this text.
  return Fail(MalformedError("unexpected structure"));
}

// Writes the members under the names the readers above accept, since an unknown name would make
// the file unreadable to DecodeContainer. The Writer calls are not checked one by one; a failure
// shows up in Finish() at the end.
Result<std::string> WriteFileText(const Header& h, SealedView main_seal, SealedView payload,
                                  const std::vector<VaultView>& vaults) {
  sj::WriteOptions o;
  o.indent = true;
  o.final_newline = true;
  sj::Writer w(o);
  // The base64 texts make up nearly all of the file; the rest is well under 2 KiB plus the ids.
  auto b64 = [](std::size_t n) { return (n + 2) / 3 * 4; };
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes give (32 + 2) / 3 = 11
  // groups, so 44 characters, and 0 bytes give 0. This sum only sizes the buffer and has no effect
  // on the text.
  std::size_t size = 2048 + b64(main_seal.ciphertext.size()) + b64(payload.ciphertext.size());
  for (const auto& v : vaults) {
    // The 256 covers a vault's member names, indentation, nonces and key_wrap; only the id and the
    // payload are counted by their real length.
    size += 256 + v.id.size() + b64(v.payload.ciphertext.size());
  }
  w.Reserve(size);
  auto sealed = [&](std::string_view name, const SealedView& s) {
    w.Name(name).BeginObject();
    w.Name("alg").String(kCipher);
    w.Name("nonce").Base64String(s.nonce);
    w.Name("ciphertext").Base64String(s.ciphertext);
    w.EndObject();
  };
  w.BeginObject();
  w.Name("format").String(kFormat);
  w.Name("version").Uint(h.version);
  w.Name("kdf").BeginObject();
  w.Name("alg").String(kKdfAlg);
  w.Name("version").Uint(kKdfVersion);
  w.Name("memory_kib").Uint(h.kdf.memory_kib);
  w.Name("iterations").Uint(h.kdf.iterations);
  w.Name("parallelism").Uint(h.kdf.parallelism);
  w.Name("salt").Base64String(h.salt);
  w.EndObject();
  // main_seal is written under one of two names. A version 3 header with an account gives
  // "account" and "keyring"; every other combination, including version 3 without an account,
  // gives "key_wrap" and no account.
  if (h.version == 3 && h.account) {
    const AccountHeader& a = *h.account;
    w.Name("account").BeginObject();
    w.Name("id").String(a.id);
    w.Name("secret_key_id").Base64String(a.secret_key_id);
    w.Name("x25519_public").Base64String(a.x25519_public);
    w.Name("ed25519_public").Base64String(a.ed25519_public);
    w.Name("signature").Base64String(a.signature);
    w.EndObject();
    sealed("keyring", main_seal);
  } else {
    sealed("key_wrap", main_seal);
  }
  sealed("payload", payload);
  // Without other vaults the member is left out rather than written as an empty array, so
  // has_vaults stays false when the file is read back.
  if (!vaults.empty()) {
    w.Name("vaults").BeginArray();
    for (const auto& v : vaults) {
      w.BeginObject();
      w.Name("id").String(v.id);
      if (v.key_wrap) sealed("key_wrap", *v.key_wrap);
      sealed("payload", v.payload);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(MalformedError("could not serialize"));
  return std::move(*text);
}

// Repackages the OutSealed and OutVault values as the view types WriteFileText takes, keeping the
// vaults in their order, and then copies the finished text into Bytes.
Result<Bytes> WriteContainer(const Header& h, const OutSealed& main_seal, const OutSealed& payload,
                             const std::vector<OutVault>& vaults) {
  std::vector<VaultView> views;
  for (const auto& v : vaults) {
    VaultView view{v.id, std::nullopt, {v.payload.nonce, v.payload.ciphertext}};
    if (v.key_wrap) view.key_wrap = SealedView{v.key_wrap->nonce, v.key_wrap->ciphertext};
    views.push_back(view);
  }
  ELV_ASSIGN(std::string text, WriteFileText(h, {main_seal.nonce, main_seal.ciphertext},
                                             {payload.nonce, payload.ciphertext}, views));
  return Bytes(text.begin(), text.end());
}

// ---- Payload plaintext -----------------------------------------------------------------------

namespace {

// "in_trash" is written only when true, so its absence means false. readRef accordingly treats it
// as optional while requiring the other two members.
void writeRef(sj::Writer& w, const VaultRef& r) {
  w.Name("from_vault").BeginObject();
  w.Name("id").String(r.id);
  w.Name("name").String(r.name);
  if (r.in_trash) w.Name("in_trash").Bool(true);
  w.EndObject();
}

// Writes every member even when empty, including an empty "websites" array. readEntry refuses an
// entry without id, title, created or modified, so those four must not become conditional.
void writeEntry(sj::Writer& w, const Entry& e) {
  w.BeginObject();
  w.Name("id").String(e.id);
  w.Name("title").String(e.title);
  w.Name("websites").BeginArray();
  for (const auto& s : e.websites) w.String(s);
  w.EndArray();
  w.Name("username").String(e.username);
  w.Name("password").String(e.password);
  w.Name("notes").String(e.notes);
  w.Name("created").String(e.created);
  w.Name("modified").String(e.modified);
  w.EndObject();
}

}  // namespace

void WriteData(sj::Writer& w, const Data& data) {
  w.BeginObject();
  // An empty name is left out; DefaultName in vaults.cc shows the default name for it.
  if (!data.name.empty()) w.Name("name").String(data.name);
  // "entries" is written even when there are none, because readData refuses a payload without it.
  // The trash and passkey lists are optional there and are left out when empty.
  w.Name("entries").BeginArray();
  for (const auto& e : data.entries) writeEntry(w, e);
  w.EndArray();
  if (!data.trash.empty()) {
    w.Name("trash").BeginArray();
    for (const auto& t : data.trash) {
      w.BeginObject();
      // writeEntry supplies the value for this name, so nothing may be written between the two
      // calls.
      w.Name("entry");
      writeEntry(w, t.entry);
      w.Name("deleted").String(t.deleted);
      if (t.from) writeRef(w, *t.from);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!data.passkeys.empty()) {
    w.Name("passkeys").BeginArray();
    for (const auto& p : data.passkeys) {
      w.BeginObject();
      w.Name("id").String(p.id);
      w.Name("rp_id").String(p.rp_id);
      w.Name("rp_name").String(p.rp_name);
      w.Name("user_id").String(p.user_id);
      w.Name("user_name").String(p.user_name);
      w.Name("user_display_name").String(p.user_display_name);
      w.Name("credential_id").String(p.credential_id);
      w.Name("public_key").String(p.public_key);
      w.Name("private_key").String(p.private_key);
      // alg is written signed and sign_count unsigned, matching Int and Uint in readPasskey; a
      // negative alg would not survive an unsigned round trip.
      w.Name("alg").Int(p.alg);
      w.Name("sign_count").Uint(p.sign_count);
      w.Name("created").String(p.created);
      w.Name("modified").String(p.modified);
      if (p.from) writeRef(w, *p.from);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Name("saved").String(data.saved);
  w.EndObject();
}

// Invalid UTF-8 in a field is replaced instead of failing the save, so such a field reads back
// different from what was in memory. The result comes from FinishSecret and is handed on as
// SecretBytes, not as an ordinary string.
Result<SecretBytes> EncodeData(const Data& data) {
  sj::WriteOptions o;
  o.invalid_utf8 = sj::InvalidUTF8::kReplace;
  sj::Writer w(o);
  WriteData(w, data);
  auto out = w.FinishSecret();
  if (!out) return Fail(MalformedError("could not serialize"));
  return std::move(*out);
}

namespace {

// Decoding errors carry internal reasons only; the caller turns them all into ErrDamaged.
Error missing(std::string_view what) { return Error(std::string(what)); }

// Only presence is required, not content: an entry with an empty title passes, one without "title"
// fails. Websites, username, password and notes may be missing and then keep their initial values.
// The flags can be judged only after the closing brace, as members come in any order.
Status readEntry(sj::Decoder& d, Entry& e) {
  bool id = false, title = false, created = false, modified = false;
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "id") {
      id = true;
      return d.String(e.id);
    }
    if (name == "title") {
      title = true;
      return d.String(e.title);
    }
    if (name == "websites") return d.StringList(e.websites);
    if (name == "username") return d.String(e.username);
    if (name == "password") return d.String(e.password);
    if (name == "notes") return d.String(e.notes);
    if (name == "created") {
      created = true;
      return d.String(e.created);
    }
    if (name == "modified") {
      modified = true;
      return d.String(e.modified);
    }
    return d.Unknown(name);
  }));
  if (!id || !title || !created || !modified) return Fail(missing("missing entry field"));
  return Ok();
}

// Reads into a local and assigns ref only once both required members were seen, so a failed read
// never leaves a half-filled reference behind.
Status readRef(sj::Decoder& d, std::optional<VaultRef>& ref) {
  VaultRef r;
  bool id = false, name_seen = false;
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "id") {
      id = true;
      return d.String(r.id);
    }
    if (name == "name") {
      name_seen = true;
      return d.String(r.name);
    }
    if (name == "in_trash") return d.Bool(r.in_trash);
    return d.Unknown(name);
  }));
  if (!id || !name_seen) return Fail(missing("missing vault field"));
  ref = std::move(r);
  return Ok();
}

// "from_vault" is optional because a login trashed within its own vault carries no reference;
// TrashEntry stores none.
Status readTrashed(sj::Decoder& d, TrashedEntry& t) {
  bool entry = false, deleted = false;
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "entry") {
      entry = true;
      return readEntry(d, t.entry);
    }
    if (name == "deleted") {
      deleted = true;
      return d.String(t.deleted);
    }
    if (name == "from_vault") return readRef(d, t.from);
    return d.Unknown(name);
  }));
  if (!entry || !deleted) return Fail(missing("missing trash field"));
  return Ok();
}

Status readPasskey(sj::Decoder& d, Passkey& p) {
  // One bit for each of the 13 required members. All present gives (1 << 13) - 1 = 8191; without
  // "created", bit 11, the value is 6143 and the passkey is refused. A new required member needs
  // its own bit and a higher shift in the final check.
  unsigned seen = 0;
  auto str = [&](unsigned bit, std::string& out) {
    seen |= bit;
    return d.String(out);
  };
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "id") return str(1u << 0, p.id);
    if (name == "rp_id") return str(1u << 1, p.rp_id);
    if (name == "rp_name") return str(1u << 2, p.rp_name);
    if (name == "user_id") return str(1u << 3, p.user_id);
    if (name == "user_name") return str(1u << 4, p.user_name);
    if (name == "user_display_name") return str(1u << 5, p.user_display_name);
    if (name == "credential_id") return str(1u << 6, p.credential_id);
    if (name == "public_key") return str(1u << 7, p.public_key);
    if (name == "private_key") return str(1u << 8, p.private_key);
    if (name == "alg") {
      seen |= 1u << 9;
      return d.Int(p.alg);
    }
    if (name == "sign_count") {
      seen |= 1u << 10;
      return d.Uint(p.sign_count);
    }
    if (name == "created") return str(1u << 11, p.created);
    if (name == "modified") return str(1u << 12, p.modified);
    // Optional, so it sets no bit; giving it one would break the comparison below.
    if (name == "from_vault") return readRef(d, p.from);
    return d.Unknown(name);
  }));
  if (seen != (1u << 13) - 1) return Fail(missing("missing passkey field"));
  return Ok();
}

// The arrays are appended to without being cleared, which works because this decoder's tokenizer
// refuses a repeated name and data starts out empty. "name" and "saved" may be missing; "entries"
// may be empty but not absent.
Status readData(sj::Decoder& d, Data& data) {
  bool entries = false;
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "name") return d.String(data.name);
    if (name == "entries") {
      entries = true;
      return d.Array([&]() -> Status {
        data.entries.emplace_back();
        return readEntry(d, data.entries.back());
      });
    }
    if (name == "trash") {
      return d.Array([&]() -> Status {
        data.trash.emplace_back();
        return readTrashed(d, data.trash.back());
      });
    }
    if (name == "passkeys") {
      return d.Array([&]() -> Status {
        data.passkeys.emplace_back();
        return readPasskey(d, data.passkeys.back());
      });
    }
    if (name == "saved") return d.String(data.saved);
    return d.Unknown(name);
  }));
  if (!entries) return Fail(missing("missing entries"));
  return Ok();
}

}  // namespace

Result<Data> DecodeData(ByteView plaintext) {
  // One strict pass: repeated names are refused by the tokenizer, nulls by the typed readers
  // (every member is read by type), members the records do not define by the decoder.
  std::string_view text = AsText(plaintext);
  std::size_t end = text.size();
  // Drops only the four whitespace bytes JSON knows, and only at the end. A blank or empty
  // plaintext leaves end at 0, and the check for an opening brace then refuses it.
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) {
    --end;
  }
  text = text.substr(0, end);
  sj::Decoder d(text);
  if (d.Peek() != sj::TokenKind::kBeginObject) return FailWith(ErrDamaged);
  Data data;
  // A wrong type, a missing field and trailing text all end in the same ErrDamaged, and the partly
  // read data is discarded.
  if (!readData(d, data) || !d.End()) return FailWith(ErrDamaged);
  return data;
}

}  // namespace elvarin::vault::internal
