#!/usr/bin/env python3
"""The autofill key file against an independent reader and writer: PyNaCl (XChaCha20-Poly1305)
and argon2-cffi (Argon2id) from Debian open the file that the real Core writes and find the
vault's unlock key in it; a file they write opens the vault through the Core; after a master-
password change both are refused with the password-changed message.

usage: autofill_key_interop.py TEST_APP HOST_PROGRAM
"""
import base64
import json
import os
import struct
import sys
import unicodedata

from argon2.low_level import Type, hash_secret_raw
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt, crypto_aead_xchacha20poly1305_ietf_encrypt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_app import App, Install  # noqa: E402

# Typed in decomposed form: the file's key comes from the NFC form, as the vault's own does.
PASSWORD = "correct horse battery stapl" + "e\u0301"
MEMBERS = ["format", "version", "account", "vault_salt", "memory_kib", "iterations", "parallelism", "salt",
           "nonce", "ciphertext"]
STALE = ("Your master password was changed on another device. Open the Elvarin app and type your new master "
         "password there once. After that, you can use it here too.")
failures = []


def aad(account, vault_salt, memory, iterations, lanes):
    return (b"elvarin autofill key v1\x00" + account.encode() + b"\x00" + vault_salt +
            struct.pack(">III", memory, iterations, lanes))


def wrapping_key(password, salt, memory, iterations, lanes):
    return hash_secret_raw(unicodedata.normalize("NFC", password).encode(), salt, time_cost=iterations,
                           memory_cost=memory, parallelism=lanes, hash_len=32, type=Type.ID, version=19)


def read_key_file(text, password):
    """Our own reader: the unlock key inside the file."""
    if text != json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False):
        failures.append(f"not compact JSON: {text!r}")
    pairs = json.loads(text, object_pairs_hook=lambda p: p)
    if [k for k, _ in pairs] != MEMBERS:
        failures.append(f"members {[k for k, _ in pairs]}")
    f = dict(pairs)
    if f["format"] != "elvarin-autofill-key" or f["version"] != 1:
        failures.append(f"format {f['format']!r} version {f['version']!r}")
    b = {k: base64.b64decode(f[k], validate=True) for k in ("vault_salt", "salt", "nonce", "ciphertext")}
    if len(b["salt"]) != 16 or len(b["nonce"]) != 24 or len(b["ciphertext"]) != 48:
        failures.append(f"sizes {[len(v) for v in b.values()]}")
    key = wrapping_key(password, b["salt"], f["memory_kib"], f["iterations"], f["parallelism"])
    return f, crypto_aead_xchacha20poly1305_ietf_decrypt(
        b["ciphertext"], aad(f["account"], b["vault_salt"], f["memory_kib"], f["iterations"], f["parallelism"]),
        b["nonce"], key)


def write_key_file(unlock_key, account, vault_salt, password):
    """Our own writer, with settings of its own choosing."""
    memory, iterations, lanes = 19456, 3, 2
    salt, nonce = os.urandom(16), os.urandom(24)
    key = wrapping_key(password, salt, memory, iterations, lanes)
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(unlock_key, aad(account, vault_salt, memory, iterations, lanes),
                                                        nonce, key)
    enc = lambda b: base64.b64encode(b).decode()  # noqa: E731
    return json.dumps({"format": "elvarin-autofill-key", "version": 1, "account": account,
                       "vault_salt": enc(vault_salt), "memory_kib": memory, "iterations": iterations,
                       "parallelism": lanes, "salt": enc(salt), "nonce": enc(nonce), "ciphertext": enc(sealed)},
                      separators=(",", ":"))


install = Install(sys.argv[1], sys.argv[2])
app = App(install)
try:
    app.must("create", password=PASSWORD)
    keys = app.must("device_keys", password=PASSWORD)
    unlock_key = base64.b64decode(keys["unlock_key"])
    if len(unlock_key) != 32:
        failures.append(f"unlock key of {len(unlock_key)} bytes")
    fields, opened = read_key_file(keys["autofill_key"], PASSWORD)
    if opened != unlock_key:
        failures.append("the key file does not hold the vault's unlock key")
    if fields["account"] != keys["account"] or fields["vault_salt"] != keys["vault_salt"]:
        failures.append(f"bound to {fields['account']!r} {fields['vault_salt']!r}, want {keys['account']!r} "
                        f"{keys['vault_salt']!r}")
    if (fields["memory_kib"], fields["iterations"], fields["parallelism"]) != (19456, 2, 1):
        failures.append(f"settings {fields['memory_kib'], fields['iterations'], fields['parallelism']}")
    try:
        read_key_file(keys["autofill_key"], "not the password at all")
        failures.append("a wrong password opened the file")
    except Exception:  # noqa: BLE001 - nacl's CryptoError
        pass

    ours = write_key_file(unlock_key, keys["account"], base64.b64decode(keys["vault_salt"]), PASSWORD)
    got = app("autofill_unlock", password=PASSWORD, key_file=ours)
    if got != {"ok": True, "state": "unlocked"}:
        failures.append(f"our key file: {got!r}")
    got = app("autofill_unlock", password="not the password at all", key_file=ours)
    if got.get("error") != "That master password is not correct.":
        failures.append(f"our key file, wrong password: {got!r}")
    got = app("autofill_unlock", password=PASSWORD, key_file=keys["autofill_key"])
    if got != {"ok": True, "state": "unlocked"}:
        failures.append(f"its own key file: {got!r}")

    # A master-password change (here, as on another device) gives the vault file a new salt.
    app.must("change_password", current=PASSWORD, next="a new and different master password")
    for name, key_file in (("its own", keys["autofill_key"]), ("ours", ours)):
        got = app("autofill_unlock", password=PASSWORD, key_file=key_file)
        if got.get("error") != STALE:
            failures.append(f"{name} key file after the change: {got!r}")
    app.must("unlock", password="a new and different master password")
    fresh = app.must("device_keys", password="a new and different master password")
    _, opened = read_key_file(fresh["autofill_key"], "a new and different master password")
    if opened != base64.b64decode(fresh["unlock_key"]):
        failures.append("the new key file does not hold the unlock key")
finally:
    app.close()
    install.remove()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("autofill key file: read and written alike by an independent implementation")
