// Keyring over the Secret Service (org.freedesktop.secrets) through libsecret.
#include <libsecret/secret.h>

#include <cstring>
#include <string>

#include "platform/secretstore/keyring.h"

namespace elvarin::platform::secretstore {
namespace {

// Built once, on first use, and shared by search, store and clear, so that all three match on the
// same name and attributes. The memset clears the reserved fields, and the entry with a null name
// ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v;
    std::memset(&v, 0, sizeof v);
    v.name = "org.elvarin.Credential";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Frees the GError on every return path. Use one owner per call: GLib expects the pointer to be
// null on entry.
struct GErrorOwner {
  GError* err = nullptr;
  ~GErrorOwner() {
    if (err != nullptr) g_error_free(err);
  }
  GError** out() { return &err; }
};

// The table that identifies an item. It owns its keys and values and frees them with g_free, which
// is why even the literal names are duplicated.
struct Attributes {
  GHashTable* table;
  explicit Attributes(const ItemKey& key) {
    table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("kind"), g_strdup(key.kind.c_str()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(key.account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// Owns the list and one reference to each item in it. Item pointers taken from the list are valid
// only while this object lives.
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// Errors that mean the service is not there at all: no bus, or nobody owns the name and
// nothing can be activated for it.
bool unreachable(const GError* e) {
  if (e == nullptr) return false;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      case G_DBUS_ERROR_DISCONNECTED:
        return true;
      // Other bus errors, such as access denied, come from a bus that does answer, so failure()
      // reports them as ErrKeyring.
      default:
        return false;
    }
  }
  return false;
}

// Turns a libsecret or GLib error into one of the store's kinds, the most specific first. A null
// error is accepted and becomes ErrKeyring with "unknown error"; unreachable() is false for null,
// so the first line never dereferences it.
Error failure(const GError* e) {
  if (unreachable(e)) return Error(ErrNoService, e->message);
  if (e != nullptr && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
    return Error(ErrLocked, e->message);
  if (e != nullptr && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED)
    return Error(ErrUnlockRefused, e->message);
  return Error(ErrKeyring, e != nullptr && e->message != nullptr ? e->message : "unknown error");
}

// Keeps no state between calls: each operation gets the service from connect() and drops that
// reference as soon as its request has returned, before looking at the error.
class SecretServiceKeyring final : public Keyring {
 public:
  Result<SecretBytes> Lookup(const ItemKey& key, bool allowPrompt) override {
    ELV_ASSIGN(SecretService * service, connect());
    Attributes attrs(key);
    ItemList items;
    GErrorOwner err;
    // SECRET_SEARCH_ALL asks for every match, not just the first, so that the loop below has a
    // choice. Neither unlocking nor loading is requested, so the search shows no prompt and the
    // secret is fetched separately.
    items.list = secret_service_search_sync(service, schema(), attrs.table, SECRET_SEARCH_ALL, nullptr,
                                            err.out());
    g_object_unref(service);
    if (err.err != nullptr) return Fail(failure(err.err));
    if (items.list == nullptr) return Fail(ErrItemNotFound, "no such item");
    // Prefer an item that is already unlocked.
    SecretItem* item = nullptr;
    for (GList* l = items.list; l != nullptr; l = l->next) {
      auto* it = SECRET_ITEM(l->data);
      if (!secret_item_get_locked(it)) {
        item = it;
        break;
      }
    }
    // Every match is locked. The list is not empty here, so its first item exists and is the one
    // to unlock.
    if (item == nullptr) {
      item = SECRET_ITEM(items.list->data);
      if (!allowPrompt) return Fail(ErrLocked, "the keyring is locked");
      ELV_TRY(unlock(item));
    }
    GErrorOwner loadErr;
    // Has to follow the unlock, because a locked item does not give out its secret.
    if (!secret_item_load_secret_sync(item, nullptr, loadErr.out())) return Fail(failure(loadErr.err));
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      // The item went locked again, or the service handed out nothing.
      return Fail(ErrLocked, "the keyring is locked");
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // data points into value, so out is built before value is released.
    SecretBytes out(reinterpret_cast<const std::uint8_t*>(data), length);
    secret_value_unref(value);
    return out;
  }

  Status Store(const ItemKey& key, std::string_view label, ByteView secret,
               std::string_view contentType) override {
    ELV_ASSIGN(SecretService * service, connect());
    Attributes attrs(key);
    // A string_view need not end in a zero byte, and libsecret takes C strings.
    std::string labelText(label);
    std::string type(contentType);
    // libsecret copies the bytes into its own non-pageable memory and wipes them there.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), type.c_str());
    GErrorOwner err;
    // An item in the default collection with the same attributes is updated, which gives Store its
    // create-or-replace behaviour.
    gboolean ok = secret_service_store_sync(service, schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                            labelText.c_str(), value, nullptr, err.out());
    secret_value_unref(value);
    g_object_unref(service);
    if (!ok) return Fail(failure(err.err));
    return Ok();
  }

  Status Remove(const ItemKey& key) override {
    ELV_ASSIGN(SecretService * service, connect());
    Attributes attrs(key);
    GErrorOwner err;
    // FALSE without an error means nothing matched: already gone.
    secret_service_clear_sync(service, schema(), attrs.table, nullptr, err.out());
    g_object_unref(service);
    if (err.err != nullptr) return Fail(failure(err.err));
    return Ok();
  }

 private:
  // The caller owns the returned reference and must unref it. Every failure here is ErrNoService,
  // whatever the error's domain, so failure() is not consulted. Opening the session now prepares
  // the transfer of secrets.
  static Result<SecretService*> connect() {
    GErrorOwner err;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
    if (service == nullptr) {
      // Without a session bus (or with nothing answering on it) there is no store to use.
      return Fail(ErrNoService, err.err != nullptr ? err.err->message : "no Secret Service");
    }
    return service;
  }

  static Status unlock(SecretItem* item) {
    SecretService* service = secret_item_get_service(item);  // borrowed
    // A one-element list on the stack: only the list that the call returns in unlocked has to be
    // freed, with the references it holds.
    GList objects = {item, nullptr, nullptr};
    GList* unlocked = nullptr;
    GErrorOwner err;
    gint n = secret_service_unlock_sync(service, &objects, nullptr, &unlocked, err.out());
    g_list_free_full(unlocked, g_object_unref);
    // An error is told apart from a count of zero: the first goes through failure(), the second is
    // a refusal by itself.
    if (err.err != nullptr) return Fail(failure(err.err));
    // A prompt that was dismissed, or that the desktop could not show, unlocks nothing.
    if (n <= 0) return Fail(ErrUnlockRefused, "the unlock prompt was dismissed");
    return Ok();
  }
};

}  // namespace

std::unique_ptr<Keyring> NewSecretServiceKeyring() { return std::make_unique<SecretServiceKeyring>(); }

}  // namespace elvarin::platform::secretstore
