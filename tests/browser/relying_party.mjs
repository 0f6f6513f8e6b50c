// A web site's side of passkeys, as @simplewebauthn/server checks it: one JSON request per line on
// standard input, one JSON reply per line on standard output.
//
//   {"op":"registration", "response":…, "challenge":…, "origin":…, "rp_id":…}
//     → {"verified":true, "credential":{"id","public_key","counter"}, "fmt","aaguid","device_type","backed_up",
//        "user_verified"} or {"verified":false, "error":…}
//   {"op":"authentication", "response":…, "challenge":…, "origin":…, "rp_id":…, "credential":{…}}
//     → {"verified":true, "new_counter":…} or {"verified":false, "error":…}
//
// "response" is the credential in the form a browser's PublicKeyCredential.toJSON() gives, byte
// values in base64url; "public_key" is the COSE key in base64url.
import readline from "node:readline";

import { verifyAuthenticationResponse, verifyRegistrationResponse } from "@simplewebauthn/server";
import { isoBase64URL } from "@simplewebauthn/server/helpers";

async function answer(req) {
  try {
    if (req.op === "registration") {
      const out = await verifyRegistrationResponse({
        response: req.response,
        expectedChallenge: req.challenge,
        expectedOrigin: req.origin,
        expectedRPID: req.rp_id,
        requireUserVerification: true,
      });
      if (!out.verified) return { verified: false, error: "not verified" };
      const info = out.registrationInfo;
      return {
        verified: true,
        credential: {
          id: info.credential.id,
          public_key: isoBase64URL.fromBuffer(info.credential.publicKey),
          counter: info.credential.counter,
        },
        fmt: info.fmt,
        aaguid: info.aaguid,
        device_type: info.credentialDeviceType,
        backed_up: info.credentialBackedUp,
        user_verified: info.userVerified,
      };
    }
    if (req.op === "authentication") {
      const out = await verifyAuthenticationResponse({
        response: req.response,
        expectedChallenge: req.challenge,
        expectedOrigin: req.origin,
        expectedRPID: req.rp_id,
        credential: {
          id: req.credential.id,
          publicKey: isoBase64URL.toBuffer(req.credential.public_key),
          counter: req.credential.counter,
        },
        requireUserVerification: true,
      });
      if (!out.verified) return { verified: false, error: "not verified" };
      return { verified: true, new_counter: out.authenticationInfo.newCounter };
    }
    return { verified: false, error: `unknown op ${req.op}` };
  } catch (e) {
    return { verified: false, error: String(e && e.message ? e.message : e) };
  }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  process.stdout.write(JSON.stringify(await answer(JSON.parse(line))) + "\n");
}
