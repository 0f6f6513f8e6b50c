// In the page's own world: the page's passkey calls (navigator.credentials.create and get) are
// answered by the vault through the extension instead of the browser's own authenticators.
(() => {
  const b64url = (buffer) => {
    const bytes = buffer instanceof ArrayBuffer ? new Uint8Array(buffer)
        : new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  };
  const bytes = (text) => {
    const s = atob(text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4));
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  };

  const waiting = new Map();
  let next = 1;
  window.addEventListener("message", (event) => {
    if (event.source !== window || !event.data || event.data.elvarin !== "reply") return;
    const done = waiting.get(event.data.id);
    if (done) {
      waiting.delete(event.data.id);
      done(event.data.result);
    }
  });
  const call = (op, args) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    window.postMessage({elvarin: "call", id, op, args}, location.origin);
  });
  const refused = (r) => new DOMException(r && r.error ? r.error.message : "No passkey.", "NotAllowedError");

  const credential = (id, response, attachment = "platform") => ({
    id, rawId: bytes(id), type: "public-key", authenticatorAttachment: attachment, response,
    getClientExtensionResults: () => ({}),
  });

  // Tells the page that its passkey calls come here (see passkey_page.html).
  document.documentElement.dataset.elvarinPasskeys = "1";
  navigator.credentials.create = async (options) => {
    const pk = options.publicKey;
    const args = {
      rp_name: pk.rp.name || "", user_id: b64url(pk.user.id), user_name: pk.user.name || "",
      user_display_name: pk.user.displayName || "", challenge: b64url(pk.challenge),
      pub_key_algs: (pk.pubKeyCredParams || []).map((p) => p.alg),
      exclude_ids: (pk.excludeCredentials || []).map((c) => b64url(c.id)),
    };
    if (pk.rp.id) args.rp_id = pk.rp.id;
    const r = await call("passkey_create", args);
    if (!r || r.error) throw refused(r);
    return credential(r.credential_id, {
      clientDataJSON: bytes(r.client_data_json), attestationObject: bytes(r.attestation_object),
      getAuthenticatorData: () => bytes(r.authenticator_data), getPublicKey: () => bytes(r.public_key),
      getPublicKeyAlgorithm: () => r.alg, getTransports: () => ["internal"],
    });
  };

  navigator.credentials.get = async (options) => {
    const pk = options.publicKey;
    const args = {challenge: b64url(pk.challenge), allow_ids: (pk.allowCredentials || []).map((c) => b64url(c.id))};
    if (pk.rpId) args.rp_id = pk.rpId;
    const r = await call("passkey_get", args);
    if (!r || r.error) throw refused(r);
    return credential(r.credential_id, {
      clientDataJSON: bytes(r.client_data_json), authenticatorData: bytes(r.authenticator_data),
      signature: bytes(r.signature), userHandle: bytes(r.user_handle),
    });
  };
})();
