/*
 * Turns the open vault and the core's settings into replicated content, and merged content back
 * into a vault with its file bytes. Outward, SyncContent gathers settings, one view per vault and
 * the unlock material, with binary values as Base64 text. Inward, ApplyContent decodes the views,
 * puts them into a clone of the vault, adopts the unlock material if it differs, then serialises
 * the clone and checks the bytes. Settings come back by a separate path, ApplySyncedSettings,
 * which writes to the core directly. The wipe functions overwrite the secrets that these plain
 * strings carry, so callers need them once a content, snapshot or batch is done with.
 */
#include "app/sync/content.h"

#include <charconv>

#include "core/internal/strictjson/strictjson.h"
#include "core/replica/vault_content.h"
#include "core/vault/vaults.h"

namespace elvarin::app::sync {

Result<replica::Content> SyncContent(Core& core, vault::Unlocked& v, const Config& cfg, bool shell) {
  replica::Content c;
  const Settings& s = core.settingsLocked();
  c.Settings[std::string(kIdleLockSetting)] = std::to_string(s.idle_lock_minutes);
  c.Settings[std::string(kClipboardSetting)] = std::to_string(s.clipboard_clear_seconds);
  c.Settings[std::string(kMailboxSetting)] = cfg.mailbox ? "on" : "off";
  c.Settings[std::string(kNoServersSetting)] = cfg.no_servers ? "on" : "off";
  for (const auto& info : vault::Vaults(v)) {
    replica::VaultView view;
    // A shell view still gets its key below; only the vault's data is left out.
    if (shell) {
      view.ID = info.id;
      view.Name = info.name;
    } else {
      view = ToReplicaVault(info.id, info.name, *info.data);
    }
    if (auto key = v.VaultKey(info.id)) view.Key = Base64Encode(key->span());
    c.Vaults.push_back(std::move(view));
  }
  // The unlock material comes last, so a failure here has to wipe the vault keys and logins
  // already gathered in c.
  auto m = vault::UnlockMaterialOf(v);
  if (!m) {
    WipeContent(c);
    return Fail(Error(std::string("This vault doesn’t have a Secret Key.")));
  }
  c.Unlock = ToUnlockValue(*m);
  m->Wipe();
  return c;
}

// The view's key does not come from the data: SyncContent sets it afterwards from the vault.
replica::VaultView ToReplicaVault(const std::string& id, const std::string& name, const vault::Data& data) {
  return replica::ViewOf(id, name, "", data);
}

vault::Data ToVaultData(const replica::VaultView& view) {
  vault::Data d;
  replica::FillData(view, d);
  return d;
}

// The result holds the unlock key and the Secret Key as readable text in ordinary strings, which
// do not wipe themselves: whoever receives it must do so, as ApplyContent does with its own copy.
replica::UnlockValue ToUnlockValue(const vault::UnlockMaterial& m) {
  replica::UnlockValue u;
  u.memory_kib = m.params.memory_kib;
  u.iterations = m.params.iterations;
  u.parallelism = m.params.parallelism;
  u.salt = Base64Encode(m.salt);
  u.secret_key_id = Base64Encode(m.secret_key_id);
  u.unlock_key = Base64Encode(m.unlock_key.span());
  if (m.secret_key) {
    SecretString text = m.secret_key->String();
    u.secret_key = std::string(text.view());
  }
  return u;
}

// Decoding goes on past a bad member so that the error can name them all; a partly filled m is
// wiped and never returned. A bad salt and a bad Secret Key give two lines, "salt: …" and
// "secret_key: …".
Result<vault::UnlockMaterial> FromUnlockValue(const replica::UnlockValue& u) {
  vault::UnlockMaterial m;
  std::string failures;
  auto note = [&](std::string_view what, const Error& e) {
    if (!failures.empty()) failures.push_back('\n');
    failures.append(what);
    failures.append(": ");
    failures.append(e.message());
  };
  m.params = vault::KdfParams{u.memory_kib, u.iterations, u.parallelism};
  if (auto salt = strictjson::Base64(u.salt)) {
    m.salt = std::move(*salt);
  } else {
    note("salt", salt.error());
  }
  // The length is compared before the copy because the id's target has a fixed size: a longer one
  // would be written past its end.
  if (auto id = strictjson::Base64(u.secret_key_id); id && id->size() == m.secret_key_id.size()) {
    std::copy(id->begin(), id->end(), m.secret_key_id.begin());
  } else {
    note("secret_key_id", id ? Error(std::string("wrong length")) : id.error());
  }
  if (auto key = strictjson::Base64(u.unlock_key)) {
    m.unlock_key = SecretBytes(*key);
    WipeBytes(*key);
  } else {
    note("unlock_key", key.error());
  }
  if (auto sk = vault::ParseSecretKey(u.secret_key)) {
    m.secret_key = std::move(*sk);
  } else {
    note("secret_key", sk.error());
  }
  if (!failures.empty()) {
    m.Wipe();
    return Fail(Error(std::move(failures)));
  }
  return m;
}

Result<Applied> ApplyContent(const vault::Unlocked& v, const std::vector<replica::VaultView>& views,
                             const std::optional<replica::UnlockValue>& unlock) {
  Applied out{v.Clone(), {}, false};
  // Every failure from here on leaves through this lambda, so that the half-changed clone is wiped
  // before the error is returned.
  auto fail = [&](Error e) -> Result<Applied> {
    WipeVault(out.vault);
    return Fail(std::move(e));
  };
  std::vector<vault::VaultContent> list;
  list.reserve(views.size());
  auto wipeList = [&] {
    for (auto& c : list) {
      if (c.key) c.key->Clear();
      WipeData(c.data);
    }
  };
  for (const auto& view : views) {
    vault::VaultContent c;
    c.id = view.ID;
    c.name = view.Name;
    c.data = ToVaultData(view);
    // A view with no key, or the "default" vault, leaves c.key unset. SetVaults then keeps the key
    // of a vault it already has and makes one for a new vault.
    if (!view.Key.empty() && view.ID != "default") {
      auto key = strictjson::Base64(view.Key);
      if (!key) {
        // c is not in the list yet, so wipeList would miss its data.
        WipeData(c.data);
        wipeList();
        return fail(Error(std::string("a vault key from another device is unreadable")));
      }
      c.key = SecretBytes(*key);
      WipeBytes(*key);
    }
    list.push_back(std::move(c));
  }
  Status set = vault::SetVaults(out.vault, list);
  // The list is wiped before the result is looked at, so that both outcomes clear the decoded keys
  // and logins.
  wipeList();
  if (!set) return fail(std::move(set).error());

  if (unlock) {
    auto current = vault::UnlockMaterialOf(out.vault);
    if (current) {
      replica::UnlockValue now = ToUnlockValue(*current);
      current->Wipe();
      // Both sides are compared in their encoded form. Equal material is not adopted again, and
      // unlock_changed stays false, so applying the same content twice reports no change of unlock
      // material.
      bool same = now == *unlock;
      WipeString(now.unlock_key);
      WipeString(now.secret_key);
      if (!same) {
        auto given = FromUnlockValue(*unlock);
        if (!given) return fail(std::move(given).error());
        Status adopted = vault::AdoptUnlockMaterial(out.vault, &*given);
        given->Wipe();
        if (!adopted) return fail(std::move(adopted).error());
        out.unlock_changed = true;
      }
    }
  }

  // The bytes are made last, so that they hold both the new vault list and any adopted unlock
  // material.
  auto bytes = out.vault.Bytes();
  if (!bytes) return fail(Error::Wrap(ErrPlain, "the changes would not save correctly (%v)", bytes.error()));
  if (auto st = out.vault.CheckBytes(*bytes); !st) {
    WipeBytes(*bytes);
    return fail(Error::Wrap(ErrPlain, "the changes would not save correctly (%v)", st.error()));
  }
  out.bytes = std::move(*bytes);
  return out;
}

namespace {

// Digits only, fitting 32 bits.
std::optional<std::uint32_t> parseSetting(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  // The digit check lets through numbers that are too large; from_chars reports those as out of
  // range. "4294967296" is 2^32, one more than 32 bits hold, and gives no value.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// True only when target was changed: a missing name, unreadable text, the present value or a
// number outside the allowed list leaves it alone. With idle lock at 15, "60" sets 60 and returns
// true, while "7" returns false.
template <std::size_t N>
bool take(const std::map<std::string, std::string>& settings, std::string_view name,
          const std::uint32_t (&allowed)[N], std::uint32_t& target) {
  auto it = settings.find(std::string(name));
  if (it == settings.end()) return false;
  auto v = parseSetting(it->second);
  if (!v || *v == target) return false;
  for (auto a : allowed) {
    if (a == *v) {
      target = *v;
      return true;
    }
  }
  return false;
}

void wipeEntry(replica::Entry& e) {
  for (auto* s : {&e.id, &e.title, &e.username, &e.password, &e.notes}) WipeString(*s);
  for (auto& w : e.websites) WipeString(w);
  e.websites.clear();
}

void wipePasskey(replica::Passkey& p) {
  for (auto* s : {&p.user_id, &p.user_name, &p.user_display_name, &p.credential_id, &p.private_key}) WipeString(*s);
}

void wipeUnlock(replica::UnlockValue& u) {
  WipeString(u.unlock_key);
  WipeString(u.secret_key);
}

}  // namespace

bool ApplySyncedSettings(Core& core, const std::map<std::string, std::string>& settings) {
  static constexpr std::uint32_t kIdle[] = {1, 5, 15, 30, 60, 240};
  static constexpr std::uint32_t kClip[] = {15, 30, 60, 120};
  Settings& s = core.settingsLocked();
  bool changed = take(settings, kIdleLockSetting, kIdle, s.idle_lock_minutes);
  // take stands before the ||, so the clipboard setting is applied even when the idle lock has
  // already changed.
  changed = take(settings, kClipboardSetting, kClip, s.clipboard_clear_seconds) || changed;
  if (changed) (void)core.saveSettingsLocked();
  return changed;
}

// The strings are overwritten before the containers are cleared, since clearing alone frees memory
// without erasing it. Settings are left as they are.
void WipeContent(replica::Content& c) {
  for (auto& v : c.Vaults) {
    WipeString(v.Key);
    for (auto& e : v.Entries) wipeEntry(e);
    for (auto& t : v.Trash) wipeEntry(t.Entry);
    for (auto& p : v.Passkeys) wipePasskey(p);
  }
  c.Vaults.clear();
  if (c.Unlock) wipeUnlock(*c.Unlock);
  c.Unlock.reset();
}

void WipeSnapshot(replica::Snapshot& s) {
  // The key of each pair is not touched; a value is wiped by whichever of its four optional parts
  // it holds.
  for (auto& [key, v] : s) {
    if (v.entry) wipeEntry(v.entry->entry);
    if (v.passkey) wipePasskey(v.passkey->passkey);
    if (v.vault) WipeString(v.vault->key);
    if (v.unlock) wipeUnlock(*v.unlock);
  }
  s.clear();
}

// Unlike WipeSnapshot, this clears no container, so the caller can still walk the records
// afterwards.
void WipeBatch(replica::Batch& b) {
  for (auto& r : b.records) {
    if (r.v.entry) wipeEntry(r.v.entry->entry);
    if (r.v.passkey) wipePasskey(r.v.passkey->passkey);
    if (r.v.vault) WipeString(r.v.vault->key);
    if (r.v.unlock) wipeUnlock(*r.v.unlock);
  }
}

}  // namespace elvarin::app::sync
