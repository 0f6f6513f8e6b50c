#!/usr/bin/env python3
"""Passkeys from end to end: requests as the extension sends them go through the real native host
and the socket server to the real Core (elvarin-test-app); what comes back is checked by parts
that share no code with ours:
- a web site's own checks, @simplewebauthn/server (tests/browser/relying_party.mjs), run the
  registration and sign-in ceremonies for a registrable domain, a subdomain, localhost and a page
  on 127.0.0.1, and refuse a tampered signature, another origin, another relying party and a
  replayed challenge;
- CBOR decoded by cbor2 (Debian's python3-cbor2) member by member;
- public keys (the SubjectPublicKeyInfo and one built from the COSE key) and the stored private
  key read back by the openssl command line.

usage: passkey_end_to_end.py TEST_APP HOST_PROGRAM NODE
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import uuid

import cbor2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relying_party import RelyingParty  # noqa: E402
from test_app import PASSWORD, App, Install, run_host  # noqa: E402

# The fixed start of the SubjectPublicKeyInfo of every P-256 key: id-ecPublicKey, prime256v1.
P256_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")

failures = []


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")


def registration_json(r):
    """The credential as a browser's PublicKeyCredential.toJSON() gives it to the site."""
    return {"id": r["credential_id"], "rawId": r["credential_id"], "type": "public-key",
            "authenticatorAttachment": "platform", "clientExtensionResults": {},
            "response": {"clientDataJSON": r["client_data_json"], "attestationObject": r["attestation_object"],
                         "authenticatorData": r["authenticator_data"], "publicKey": r["public_key"],
                         "publicKeyAlgorithm": r["alg"], "transports": ["internal"]}}


def authentication_json(r):
    return {"id": r["credential_id"], "rawId": r["credential_id"], "type": "public-key",
            "authenticatorAttachment": "platform", "clientExtensionResults": {},
            "response": {"clientDataJSON": r["client_data_json"], "authenticatorData": r["authenticator_data"],
                         "signature": r["signature"], "userHandle": r["user_handle"]}}


def openssl(*args, data):
    """openssl with data as its input file; its output, or None when it refused."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        p = subprocess.run(["openssl", *args, "-in", f.name], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.stdout if p.returncode == 0 else None


install = Install(sys.argv[1], sys.argv[2])
app = App(install)
rp = RelyingParty(sys.argv[3])
serial = 0


def ask(request):
    """One request through the real host; its reply as an object."""
    global serial
    serial += 1
    request = dict(request, v=1, id=f"q{serial}")
    replies = run_host(install, [request], failures=failures)
    if len(replies) != 1:
        failures.append(f"{request['type']}: {len(replies)} replies")
        return {}
    reply = json.loads(replies[0])
    if reply.get("id") != request["id"]:
        failures.append(f"reply id {reply.get('id')!r} for {request['id']!r}")
    return reply


def result(request):
    reply = ask(request)
    if not reply.get("ok"):
        failures.append(f"{request['type']} {request.get('origin')}: {reply!r}")
        return None
    return reply["result"]


def check_cbor(what, r, rp_id):
    """The attestation object and the COSE key member by member, as cbor2 reads them; the public
    key as openssl reads it. Returns the COSE key bytes."""
    raw = unb64url(r["attestation_object"])
    att = cbor2.loads(raw)
    check(f"{what}: attestation members in order", list(att), ["fmt", "attStmt", "authData"])
    check(f"{what}: fmt", att.get("fmt"), "none")
    check(f"{what}: attStmt", att.get("attStmt"), {})
    check(f"{what}: canonical CBOR", cbor2.dumps(att, canonical=True), raw)
    auth = att.get("authData", b"")
    check(f"{what}: authData as returned", b64url(auth), r["authenticator_data"])
    check(f"{what}: authData length", len(auth), 164)
    check(f"{what}: rpIdHash", auth[:32], hashlib.sha256(rp_id.encode()).digest())
    check(f"{what}: flags", auth[32], 0x5D)
    check(f"{what}: counter", int.from_bytes(auth[33:37], "big"), 0)
    check(f"{what}: credential id length", int.from_bytes(auth[53:55], "big"), 32)
    check(f"{what}: credential id", b64url(auth[55:87]), r["credential_id"])
    cose_raw = auth[87:]
    cose = cbor2.loads(cose_raw)
    check(f"{what}: COSE members in order", list(cose), [1, 3, -1, -2, -3])
    check(f"{what}: COSE kty, alg, crv", (cose.get(1), cose.get(3), cose.get(-1)), (2, -7, 1))
    check(f"{what}: COSE coordinate sizes", (len(cose.get(-2, b"")), len(cose.get(-3, b""))), (32, 32))
    check(f"{what}: COSE canonical", cbor2.dumps(cose, canonical=True), cose_raw)
    spki = unb64url(r["public_key"])
    text = openssl("pkey", "-pubin", "-inform", "DER", "-text", "-noout", data=spki)
    if text is None or b"ASN1 OID: prime256v1" not in text:
        failures.append(f"{what}: openssl cannot read the SubjectPublicKeyInfo: {text!r}")
    # The COSE key's point, put into a SubjectPublicKeyInfo, is the same key.
    from_cose = P256_SPKI_PREFIX + b"\x04" + cose.get(-2, b"") + cose.get(-3, b"")
    again = openssl("pkey", "-pubin", "-inform", "DER", "-outform", "DER", data=from_cose)
    check(f"{what}: the COSE key read by openssl", again, spki)
    return cose_raw


def check_private_key(what, stored, spki):
    der = unb64url(stored["private_key"])
    # openssl pkcs8 reads only a PrivateKeyInfo: OpenSSL's own SEC1 form of an EC key is refused.
    if openssl("pkcs8", "-inform", "DER", "-nocrypt", "-outform", "DER", data=der) is None:
        failures.append(f"{what}: the private key is not PKCS #8")
    check(f"{what}: the private key's public half",
          openssl("pkey", "-inform", "DER", "-pubout", "-outform", "DER", data=der), spki)


try:
    app.must("create", password=PASSWORD)
    app.must("serve")
    sites = [
        ("a registrable domain", "https://example.com", "example.com"),
        ("a subdomain with its own id", "https://login.example.com", "login.example.com"),
        ("a subdomain with its parent's id", "https://login.example.com", "example.com"),
        ("localhost", "http://localhost:8080", "localhost"),
        ("a page on 127.0.0.1 without an id", "http://127.0.0.1:8443", None),
    ]
    for n, (what, origin, rp_id) in enumerate(sites):
        used = rp_id or "127.0.0.1"
        challenge = b64url(os.urandom(32))
        user = os.urandom(16)
        req = {"type": "create_passkey", "origin": origin, "rp_name": "Example", "user_id": b64url(user),
               "user_name": f"ann{n}@example.com", "user_display_name": f"Ann {n}", "challenge": challenge,
               "pub_key_algs": [-8, -7, -257], "exclude_ids": []}
        if rp_id:
            req["rp_id"] = rp_id
        made = result(req)
        if made is None:
            continue
        cose = check_cbor(what, made, used)
        reg = rp(op="registration", response=registration_json(made), challenge=challenge, origin=origin,
                 rp_id=used)
        if not reg.get("verified"):
            failures.append(f"{what}: registration refused: {reg!r}")
            continue
        for name, args, reason in [
                ("another origin", dict(challenge=challenge, origin="https://evil.example.net", rp_id=used), "origin"),
                ("another relying party", dict(challenge=challenge, origin=origin, rp_id="example.org"), "RP ID hash"),
                ("a replayed challenge", dict(challenge=b64url(os.urandom(32)), origin=origin, rp_id=used),
                 "challenge")]:
            out = rp(op="registration", response=registration_json(made), **args)
            if out.get("verified") or reason not in out.get("error", ""):
                failures.append(f"{what}: registration with {name}: {out!r}")
        check(f"{what}: the site's view of the registration",
              (reg["fmt"], reg["device_type"], reg["backed_up"], reg["user_verified"], reg["credential"]["counter"]),
              ("none", "multiDevice", True, True, 0))
        check(f"{what}: the site's public key", unb64url(reg["credential"]["public_key"]), cose)
        aaguid = reg["aaguid"]
        stored = [p for p in app.must("passkeys")["passkeys"] if p["credential_id"] == made["credential_id"]]
        if len(stored) != 1:
            failures.append(f"{what}: stored {stored!r}")
            continue
        stored = stored[0]
        check(f"{what}: stored", (stored["rp_id"], stored["user_id"], stored["user_display_name"], stored["public_key"]),
              (used, b64url(user), f"Ann {n}", b64url(cose)))
        check_private_key(what, stored, unb64url(made["public_key"]))

        listing = result({"type": "list_passkeys", "origin": origin, **({"rp_id": rp_id} if rp_id else {})})
        listed = [p for p in (listing or {}).get("passkeys", []) if p["passkey_id"] == stored["id"]]
        check(f"{what}: listed", [(p["credential_id"], p["rp_id"], p["user_name"]) for p in listed],
              [(made["credential_id"], used, f"ann{n}@example.com")])

        credential = reg["credential"]
        challenge = b64url(os.urandom(32))
        got = result({"type": "assert_passkey", "origin": origin, "challenge": challenge,
                      "allow_ids": [made["credential_id"]], **({"rp_id": rp_id} if rp_id else {})})
        if got is None:
            continue
        check(f"{what}: user handle", unb64url(got["user_handle"]), user)
        response = authentication_json(got)
        auth = rp(op="authentication", response=response, challenge=challenge, origin=origin, rp_id=used,
                  credential=credential)
        if not auth.get("verified"):
            failures.append(f"{what}: sign-in refused: {auth!r}")
            continue
        check(f"{what}: new counter", auth["new_counter"], 0)

        # What the site must refuse.
        sig = bytearray(unb64url(got["signature"]))
        sig[-1] ^= 0x01
        tampered = json.loads(json.dumps(response))
        tampered["response"]["signature"] = b64url(bytes(sig))
        refusals = [  # what is changed, and the reason the site gives
            ("a tampered signature", dict(response=tampered, challenge=challenge, origin=origin, rp_id=used),
             "not verified"),
            ("another origin", dict(response=response, challenge=challenge, origin="https://evil.example.net",
                                    rp_id=used), "origin"),
            ("another relying party", dict(response=response, challenge=challenge, origin=origin, rp_id="example.org"),
             "RP ID hash"),
            ("a replayed challenge", dict(response=response, challenge=b64url(os.urandom(32)), origin=origin,
                                          rp_id=used), "challenge"),
        ]
        for name, args, reason in refusals:
            out = rp(op="authentication", credential=credential, **args)
            if out.get("verified") or reason not in out.get("error", ""):
                failures.append(f"{what}: {name}: {out!r}")

    # The same AAGUID in every passkey.
    if aaguid != str(uuid.UUID(bytes=bytes.fromhex("6e1c2b5a9d474f83b10e57c4a23d68f9"))):
        failures.append(f"AAGUID {aaguid}")

    # The Logins page lists the passkeys beside the logins.
    rows = [r for r in app.must("list_entries", query="Ann 0")["rows"]]
    check("the passkey on the Logins page", [(r["title"], r["site"], r["kind"]) for r in rows],
          [("Ann 0", "example.com", "passkey")])

    # Copies of one passkey on two devices. A passkey made here never counts, so the site accepts
    # a sign-in from either copy in any order.
    origin, rp_id = "https://shop.example.com", "shop.example.com"
    challenge = b64url(os.urandom(32))
    made = result({"type": "create_passkey", "origin": origin, "user_id": b64url(b"u"), "challenge": challenge,
                   "user_display_name": "Counter"})
    reg = rp(op="registration", response=registration_json(made), challenge=challenge, origin=origin, rp_id=rp_id)
    credential = reg["credential"]
    pid = [p["id"] for p in app.must("passkeys")["passkeys"] if p["credential_id"] == made["credential_id"]][0]

    def sign_in():
        c = b64url(os.urandom(32))
        got = result({"type": "assert_passkey", "origin": origin, "challenge": c, "passkey_id": pid})
        return rp(op="authentication", response=authentication_json(got), challenge=c, origin=origin, rp_id=rp_id,
                  credential=credential), got["sign_count"]

    for device in ("this device", "the other device", "this device again"):
        out, count = sign_in()
        check(f"uncounted passkey, {device}", (out.get("verified"), out.get("new_counter"), count), (True, 0, 0))
        credential["counter"] = out.get("new_counter", 0)

    # A passkey that already counts (from an older vault) goes on counting. Its two copies give the
    # same count when both were used before they synced, and the site then applies its clone rule:
    # the reason passkeys made here do not start counting.
    app.must("set_sign_count", id=pid, count=5)
    out, count = sign_in()
    check("counting passkey", (out.get("verified"), out.get("new_counter"), count), (True, 6, 6))
    credential["counter"] = 6
    app.must("set_sign_count", id=pid, count=5)  # the other device's copy, not yet synced
    out, count = sign_in()
    check("the other copy of a counting passkey", (out.get("verified"), count), (False, 6))
    if "counter" not in out.get("error", ""):
        failures.append(f"the site's refusal: {out!r}")
    out, count = sign_in()  # after sync, both copies hold the higher count
    check("counting passkey after sync", (out.get("verified"), count), (True, 7))

    # Requests the extension gets refused.
    check("an excluded credential", ask({"type": "create_passkey", "origin": origin, "user_id": "dQ",
                                         "challenge": challenge, "exclude_ids": [made["credential_id"]]}).get("error"),
          {"code": "already_registered", "message": "This website already has a passkey from Elvarin."})
    check("another site's id", ask({"type": "assert_passkey", "origin": origin, "challenge": challenge,
                                    "rp_id": "example.org"}).get("error", {}).get("code"), "no_match")
finally:
    rp.close()
    app.close()
    install.remove()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("passkeys through the host: registrations and sign-ins verified by @simplewebauthn/server, CBOR by cbor2, "
      "keys by openssl")
