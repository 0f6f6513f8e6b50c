/*
 * Converts replica records and their metadata to and from JSON, one write function and one read
 * function for each shape. Writers emit members in a fixed order and nest by calling each other,
 * from WriteRecord and WriteMeta down to the single values. Readers take members in any order:
 * Decoder::Object calls a lambda with each name, and the lambda picks the field to fill. Member
 * names are repeated as literals on both sides, so a change to one has to be made in the other.
 * Nothing is shared between calls except the Writer or Decoder passed in, and no reader checks
 * that a member was present.
 */
#include "core/replica/codec.h"

namespace elvarin::replica::codec {

using strictjson::Decoder;
using strictjson::Writer;

// Options for a Decoder that is to be passed to the readers below. The readers take the Decoder as
// given and do not apply these themselves, so code that builds one has to pass them in.
strictjson::DecodeOptions Options() {
  strictjson::DecodeOptions o;
  o.reject_unknown = false;
  o.null_as_absent = true;
  return o;
}

namespace {

// Writes the member even when the value is empty, so the name is present in the output. Compare
// strOmit.
void str(Writer& w, std::string_view name, std::string_view v) { w.Name(name).String(v); }
// Leaves out name and value together when the value is empty. The reader then never sees the name
// and leaves its field alone, which gives an empty string again as long as the struct was fresh.
void strOmit(Writer& w, std::string_view name, std::string_view v) {
  if (!v.empty()) w.Name(name).String(v);
}

void writeEntry(Writer& w, const Entry& e) {
  w.BeginObject();
  str(w, "id", e.id);
  str(w, "title", e.title);
  // An entry without websites is written as [], not left out or null; readEntry accepts null as
  // well.
  w.Name("websites").BeginArray();
  for (const auto& s : e.websites) w.String(s);
  w.EndArray();
  str(w, "username", e.username);
  str(w, "password", e.password);
  str(w, "notes", e.notes);
  str(w, "created", e.created);
  str(w, "modified", e.modified);
  w.EndObject();
}

void writeRef(Writer& w, const VaultRef& r) {
  w.BeginObject();
  str(w, "id", r.id);
  str(w, "name", r.name);
  w.Name("in_trash").Bool(r.in_trash);
  w.EndObject();
}

// Members of the entry sit one level down, under "entry", beside the vault they belong to.
// "trashed" appears only for an entry that has it, and its "from" is optional in turn, so a reader
// has to cope with a trashed entry that names no origin.
void writeEntryValue(Writer& w, const EntryValue& v) {
  w.BeginObject();
  str(w, "vault", v.vault);
  w.Name("entry");
  writeEntry(w, v.entry);
  if (v.trashed) {
    w.Name("trashed").BeginObject();
    str(w, "deleted", v.trashed->deleted);
    if (v.trashed->from) {
      w.Name("from");
      writeRef(w, *v.trashed->from);
    }
    w.EndObject();
  }
  w.EndObject();
}

// The private key is written as the struct holds it; no encryption or encoding happens at this
// level, so the output is as sensitive as the input. The same goes for the password in writeEntry.
void writePasskeyValue(Writer& w, const PasskeyValue& v) {
  const Passkey& p = v.passkey;
  w.BeginObject();
  str(w, "vault", v.vault);
  w.Name("passkey").BeginObject();
  str(w, "id", p.id);
  str(w, "rp_id", p.rp_id);
  str(w, "rp_name", p.rp_name);
  str(w, "user_id", p.user_id);
  str(w, "user_name", p.user_name);
  str(w, "user_display_name", p.user_display_name);
  str(w, "credential_id", p.credential_id);
  str(w, "public_key", p.public_key);
  str(w, "private_key", p.private_key);
  // Signed, so a negative value survives the round trip; readPasskey reads it with Int to match,
  // while sign_count is unsigned on both sides.
  w.Name("alg").Int(p.alg);
  w.Name("sign_count").Uint(p.sign_count);
  str(w, "created", p.created);
  str(w, "modified", p.modified);
  if (p.from) {
    w.Name("from");
    writeRef(w, *p.from);
  }
  w.EndObject();
  w.EndObject();
}

// Unlike the vault, device and member writers, this one omits nothing: an empty salt or key is
// still written, as "".
void writeUnlock(Writer& w, const UnlockValue& v) {
  w.BeginObject();
  w.Name("memory_kib").Uint(v.memory_kib);
  w.Name("iterations").Uint(v.iterations);
  w.Name("parallelism").Uint(v.parallelism);
  str(w, "salt", v.salt);
  str(w, "secret_key_id", v.secret_key_id);
  str(w, "unlock_key", v.unlock_key);
  str(w, "secret_key", v.secret_key);
  w.EndObject();
}

}  // namespace

// Used for a full Value and for a Meta, so a change to the members shows in both. With key and
// deleted empty and no share, the output has just name, order and key_gen.
void WriteVaultValue(Writer& w, const VaultValue& v) {
  w.BeginObject();
  str(w, "name", v.name);
  strOmit(w, "key", v.key);
  w.Name("order").Uint(v.order);
  strOmit(w, "deleted", v.deleted);
  w.Name("key_gen").Uint(v.key_gen);
  if (v.share) {
    w.Name("share").BeginObject();
    str(w, "id", v.share->id);
    str(w, "role", v.share->role);
    w.EndObject();
  }
  w.EndObject();
}

void WriteDeviceValue(Writer& w, const DeviceValue& v) {
  w.BeginObject();
  str(w, "name", v.name);
  str(w, "ed25519", v.ed25519);
  str(w, "x25519", v.x25519);
  str(w, "added", v.added);
  w.Name("removed").Bool(v.removed);
  strOmit(w, "member", v.member);
  strOmit(w, "restored", v.restored);
  w.EndObject();
}

void WriteMemberValue(Writer& w, const MemberValue& v) {
  w.BeginObject();
  str(w, "name", v.name);
  str(w, "role", v.role);
  strOmit(w, "ed25519", v.ed25519);
  strOmit(w, "x25519", v.x25519);
  str(w, "added", v.added);
  // removed and left are separate flags and are both written even when false, so a reader need not
  // rely on a default for either.
  w.Name("removed").Bool(v.removed);
  w.Name("left").Bool(v.left);
  w.EndObject();
}

void WriteInviteValue(Writer& w, const InviteValue& v) {
  w.BeginObject();
  str(w, "to", v.to);
  str(w, "created", v.created);
  str(w, "expires", v.expires);
  str(w, "verifier", v.verifier);
  w.Name("revoked").Bool(v.revoked);
  strOmit(w, "member", v.member);
  w.EndObject();
}

void WriteShareDeviceValue(Writer& w, const ShareDeviceValue& v) {
  w.BeginObject();
  str(w, "device", v.device);
  str(w, "name", v.name);
  str(w, "ed25519", v.ed25519);
  str(w, "x25519", v.x25519);
  w.Name("removed").Bool(v.removed);
  w.EndObject();
}

// Each part is written if it is set, and nothing here insists on exactly one. "gone" comes first
// and is present in any case, so a Value with no parts is still an object: {"gone":true} or
// {"gone":false}.
void WriteValue(Writer& w, const Value& v) {
  w.BeginObject();
  w.Name("gone").Bool(v.gone);
  if (v.entry) {
    w.Name("entry");
    writeEntryValue(w, *v.entry);
  }
  if (v.passkey) {
    w.Name("passkey");
    writePasskeyValue(w, *v.passkey);
  }
  if (v.vault) {
    w.Name("vault");
    WriteVaultValue(w, *v.vault);
  }
  // Tests whether the setting exists, not whether it is empty: a setting of "" is written and
  // stays distinct from no setting at all.
  if (v.setting) w.Name("setting").String(*v.setting);
  if (v.device) {
    w.Name("device");
    WriteDeviceValue(w, *v.device);
  }
  if (v.unlock) {
    w.Name("unlock");
    writeUnlock(w, *v.unlock);
  }
  if (v.member) {
    w.Name("member");
    WriteMemberValue(w, *v.member);
  }
  if (v.invite) {
    w.Name("invite");
    WriteInviteValue(w, *v.invite);
  }
  if (v.share_device) {
    w.Name("share_device");
    WriteShareDeviceValue(w, *v.share_device);
  }
  w.EndObject();
}

// The keys are data, not fixed names: a vector of a at 3 and b at 1 becomes {"a":3,"b":1}. Members
// follow the iteration order of VV, and an empty vector gives {}.
void WriteVV(Writer& w, const VV& vv) {
  w.BeginObject();
  for (const auto& [dev, n] : vv) w.Name(dev).Uint(n);
  w.EndObject();
}

void WriteDot(Writer& w, const Dot& d) {
  w.BeginObject();
  str(w, "d", d.d);
  w.Name("n").Uint(d.n);
  w.EndObject();
}

void WriteRecord(Writer& w, const Record& r) {
  w.BeginObject();
  str(w, "k", r.k);
  w.Name("t").Uint(r.t);
  w.Name("dot");
  WriteDot(w, r.dot);
  w.Name("vv");
  WriteVV(w, r.vv);
  w.Name("v");
  WriteValue(w, r.v);
  w.EndObject();
}

// Has the same t, dot and vv as a record, but the string h where a record has its value, and no k.
// Only device, vault, member, invite and share_device can be carried along; entries, passkeys,
// settings and unlock data have no place here, so they do not reach the output through this
// function.
void WriteMeta(Writer& w, const Meta& m) {
  w.BeginObject();
  w.Name("t").Uint(m.t);
  w.Name("dot");
  WriteDot(w, m.dot);
  w.Name("vv");
  WriteVV(w, m.vv);
  str(w, "h", m.h);
  if (m.device) {
    w.Name("device");
    WriteDeviceValue(w, *m.device);
  }
  if (m.vault) {
    w.Name("vault");
    WriteVaultValue(w, *m.vault);
  }
  if (m.member) {
    w.Name("member");
    WriteMemberValue(w, *m.member);
  }
  if (m.invite) {
    w.Name("invite");
    WriteInviteValue(w, *m.invite);
  }
  if (m.share_device) {
    w.Name("share_device");
    WriteShareDeviceValue(w, *m.share_device);
  }
  w.EndObject();
}

// ---- Reading ----------------------------------------------------------------------------------
namespace {

// Reads an optional object member: a null leaves it absent, anything else fills it.
template <class T, class F>
Status optional(Decoder& d, std::optional<T>& out, F&& read) {
  // NextIsNull only looks ahead, so Raw has to take the null off the input before the next member
  // can be read.
  if (d.NextIsNull()) {
    ELV_TRY(d.Raw());
    out.reset();
    return Ok();
  }
  // Reads into a fresh value and moves it in only on success. A failed read leaves out as it was,
  // and members missing from the JSON get T's defaults instead of leftovers from an earlier value.
  T v{};
  ELV_TRY(read(d, v));
  out = std::move(v);
  return Ok();
}

Status readRef(Decoder& d, VaultRef& r) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "id") return d.String(r.id);
    if (n == "name") return d.String(r.name);
    if (n == "in_trash") return d.Bool(r.in_trash);
    // A name that matches nothing goes to the Decoder, so whether it is skipped or refused is
    // decided there and not in the readers. The other readers with fixed names end the same way.
    return d.Unknown(n);
  });
}

Status readEntry(Decoder& d, Entry& e) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "id") return d.String(e.id);
    if (n == "title") return d.String(e.title);
    if (n == "websites") {
      // Null and [] both end as an empty list.
      if (d.NextIsNull()) {
        e.websites.clear();
        ELV_TRY(d.Raw());
        return Ok();
      }
      return d.StringList(e.websites);
    }
    if (n == "username") return d.String(e.username);
    if (n == "password") return d.String(e.password);
    if (n == "notes") return d.String(e.notes);
    if (n == "created") return d.String(e.created);
    if (n == "modified") return d.String(e.modified);
    return d.Unknown(n);
  });
}

Status readTrashed(Decoder& d, Trashed& t) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "deleted") return d.String(t.deleted);
    if (n == "from") return optional(d, t.from, readRef);
    return d.Unknown(n);
  });
}

// The lambda runs only for names that occur, so a missing "vault" or "entry" is no error and
// leaves the field as it was. Callers that need them have to check afterwards.
Status readEntryValue(Decoder& d, EntryValue& v) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "vault") return d.String(v.vault);
    if (n == "entry") return readEntry(d, v.entry);
    if (n == "trashed") return optional(d, v.trashed, readTrashed);
    return d.Unknown(n);
  });
}

// Fields are filled as they are met, so an error halfway leaves p partly read. The caller's
// optional() shields the final value from that, because it reads into a temporary.
Status readPasskey(Decoder& d, Passkey& p) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "id") return d.String(p.id);
    if (n == "rp_id") return d.String(p.rp_id);
    if (n == "rp_name") return d.String(p.rp_name);
    if (n == "user_id") return d.String(p.user_id);
    if (n == "user_name") return d.String(p.user_name);
    if (n == "user_display_name") return d.String(p.user_display_name);
    if (n == "credential_id") return d.String(p.credential_id);
    if (n == "public_key") return d.String(p.public_key);
    if (n == "private_key") return d.String(p.private_key);
    if (n == "alg") return d.Int(p.alg);
    if (n == "sign_count") return d.Uint(p.sign_count);
    if (n == "created") return d.String(p.created);
    if (n == "modified") return d.String(p.modified);
    if (n == "from") return optional(d, p.from, readRef);
    return d.Unknown(n);
  });
}

Status readPasskeyValue(Decoder& d, PasskeyValue& v) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "vault") return d.String(v.vault);
    if (n == "passkey") return readPasskey(d, v.passkey);
    return d.Unknown(n);
  });
}

Status readShare(Decoder& d, ShareRef& s) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "id") return d.String(s.id);
    if (n == "role") return d.String(s.role);
    return d.Unknown(n);
  });
}

// key and deleted may be missing, since the writer drops them when empty; they then keep the empty
// default of the value made by optional().
Status readVault(Decoder& d, VaultValue& v) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "name") return d.String(v.name);
    if (n == "key") return d.String(v.key);
    if (n == "order") return d.Uint(v.order);
    if (n == "deleted") return d.String(v.deleted);
    if (n == "key_gen") return d.Uint(v.key_gen);
    if (n == "share") return optional(d, v.share, readShare);
    return d.Unknown(n);
  });
}

// member and restored are the two that WriteDeviceValue may leave out. No field is checked for
// content here: the keys and the added time are taken as plain strings.
Status readDevice(Decoder& d, DeviceValue& v) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "name") return d.String(v.name);
    if (n == "ed25519") return d.String(v.ed25519);
    if (n == "x25519") return d.String(v.x25519);
    if (n == "added") return d.String(v.added);
    if (n == "removed") return d.Bool(v.removed);
    if (n == "member") return d.String(v.member);
    if (n == "restored") return d.String(v.restored);
    return d.Unknown(n);
  });
}

// The numbers are stored as read, with no limits on memory, iterations or parallelism applied
// here; code that derives a key from them has to set its own.
Status readUnlock(Decoder& d, UnlockValue& v) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "memory_kib") return d.Uint(v.memory_kib);
    if (n == "iterations") return d.Uint(v.iterations);
    if (n == "parallelism") return d.Uint(v.parallelism);
    if (n == "salt") return d.String(v.salt);
    if (n == "secret_key_id") return d.String(v.secret_key_id);
    if (n == "unlock_key") return d.String(v.unlock_key);
    if (n == "secret_key") return d.String(v.secret_key);
    return d.Unknown(n);
  });
}

Status readMember(Decoder& d, MemberValue& v) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "name") return d.String(v.name);
    if (n == "role") return d.String(v.role);
    if (n == "ed25519") return d.String(v.ed25519);
    if (n == "x25519") return d.String(v.x25519);
    if (n == "added") return d.String(v.added);
    if (n == "removed") return d.Bool(v.removed);
    if (n == "left") return d.Bool(v.left);
    return d.Unknown(n);
  });
}

Status readInvite(Decoder& d, InviteValue& v) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "to") return d.String(v.to);
    if (n == "created") return d.String(v.created);
    if (n == "expires") return d.String(v.expires);
    if (n == "verifier") return d.String(v.verifier);
    if (n == "revoked") return d.Bool(v.revoked);
    if (n == "member") return d.String(v.member);
    return d.Unknown(n);
  });
}

Status readShareDevice(Decoder& d, ShareDeviceValue& v) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "device") return d.String(v.device);
    if (n == "name") return d.String(v.name);
    if (n == "ed25519") return d.String(v.ed25519);
    if (n == "x25519") return d.String(v.x25519);
    if (n == "removed") return d.Bool(v.removed);
    return d.Unknown(n);
  });
}

// Follows the same contract as optional(), for a bare string instead of an object: null clears the
// setting, "" gives a setting that is present but empty, and a failed read leaves out untouched.
Status readSetting(Decoder& d, std::optional<std::string>& out) {
  if (d.NextIsNull()) {
    ELV_TRY(d.Raw());
    out.reset();
    return Ok();
  }
  std::string s;
  ELV_TRY(d.String(s));
  out = std::move(s);
  return Ok();
}

}  // namespace

// Fills whichever parts occur and does not check that they fit together, such as a value that is
// gone and still has an entry. Parts that do not occur are not reset, so pass a fresh Value; one
// that was used before would keep its old parts.
Status ReadValue(Decoder& d, Value& v) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "gone") return d.Bool(v.gone);
    if (n == "entry") return optional(d, v.entry, readEntryValue);
    if (n == "passkey") return optional(d, v.passkey, readPasskeyValue);
    if (n == "vault") return optional(d, v.vault, readVault);
    if (n == "setting") return readSetting(d, v.setting);
    if (n == "device") return optional(d, v.device, readDevice);
    if (n == "unlock") return optional(d, v.unlock, readUnlock);
    if (n == "member") return optional(d, v.member, readMember);
    if (n == "invite") return optional(d, v.invite, readInvite);
    if (n == "share_device") return optional(d, v.share_device, readShareDevice);
    return d.Unknown(n);
  });
}

// Any member name is accepted as a device, so there is no call to Unknown here. The result
// replaces vv as a whole and only on success: old devices do not linger, and an error leaves the
// previous vector in place. Null means an empty vector.
Status ReadVV(Decoder& d, VV& vv) {
  if (d.NextIsNull()) {
    ELV_TRY(d.Raw());
    vv.clear();
    return Ok();
  }
  VV out;
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    std::uint64_t x = 0;
    ELV_TRY(d.Uint(x));
    // Assigns instead of inserting, so if a name is passed twice the later count wins.
    out[std::string(n)] = x;
    return Ok();
  }));
  vv = std::move(out);
  return Ok();
}

Status ReadDot(Decoder& d, Dot& dot) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "d") return d.String(dot.d);
    if (n == "n") return d.Uint(dot.n);
    return d.Unknown(n);
  });
}

// Writes straight into r, except that vv is replaced as one piece. After an error r can hold a mix
// of old and new fields and should be dropped. Members may come in any order, as none of them
// depends on another.
Status ReadRecord(Decoder& d, Record& r) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "k") return d.String(r.k);
    if (n == "t") return d.Uint(r.t);
    if (n == "dot") return ReadDot(d, r.dot);
    if (n == "vv") return ReadVV(d, r.vv);
    if (n == "v") return ReadValue(d, r.v);
    return d.Unknown(n);
  });
}

// Reads what WriteMeta writes. The nested parts go through the same readers as in ReadValue, so a
// device or vault has one JSON form whether it arrives in a record or in its metadata. h is stored
// as text and is not compared with anything here.
Status ReadMeta(Decoder& d, Meta& m) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "t") return d.Uint(m.t);
    if (n == "dot") return ReadDot(d, m.dot);
    if (n == "vv") return ReadVV(d, m.vv);
    if (n == "h") return d.String(m.h);
    if (n == "device") return optional(d, m.device, readDevice);
    if (n == "vault") return optional(d, m.vault, readVault);
    if (n == "member") return optional(d, m.member, readMember);
    if (n == "invite") return optional(d, m.invite, readInvite);
    if (n == "share_device") return optional(d, m.share_device, readShareDevice);
    return d.Unknown(n);
  });
}

}  // namespace elvarin::replica::codec
