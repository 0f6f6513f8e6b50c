// What the update page tests run against: the local HTTPS update server of the updater's tests
// (tests/update/update_server.js, Node's https module) with a certificate made by openssl req and
// signed by a test certificate authority, a minisign key pair made by Debian's minisign, release
// archives made by Debian's zip, and an install folder in the form the program runs from.
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { root, tempDir, tool } from "./support.mjs";

export const OLD_VERSION = "0.11.1";

function openssl(...args) {
  tool("openssl", args);
}

export async function startUpdateServer() {
  const dir = tempDir("elvarin-update-server-");
  const files = path.join(dir, "files");
  const ca = path.join(dir, "ca");
  fs.mkdirSync(files);
  fs.mkdirSync(ca);
  const at = (name) => path.join(ca, name);
  // The lines the server has written to one of its logs in its folder.
  const logLines = (name) => {
    const log = path.join(files, name);
    return fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean) : [];
  };
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", at("ca.key"),
    "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=Elvarin Page Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", at("server.key"),
    "-out", at("server.csr"), "-subj", "/CN=127.0.0.1");
  fs.writeFileSync(at("server.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl("x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial",
    "-out", at("server.pem"), "-days", "2", "-extfile", at("server.ext"));

  const proc = spawn(process.execPath, [path.join(root, "tests/update/update_server.js"), files, at("server.pem"),
    at("server.key")], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (chunk) => {
      text += chunk;
      const m = /listening (\d+)/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    proc.on("exit", (code) => reject(new Error("update server ended with " + code + ": " + text)));
  });

  // The signing key, without a password.
  const pub = path.join(dir, "key.pub");
  const sec = path.join(dir, "key.sec");
  tool("minisign", ["-G", "-W", "-p", pub, "-s", sec]);

  const url = (p) => "https://127.0.0.1:" + port + p;
  return {
    ca: at("ca.pem"),
    publicKey: pub,
    url,
    // The manifest's address: the file latest.json, answered with 204 while there is none.
    endpoint: url("/latest/latest.json"),
    folder: files,
    put(name, content) {
      fs.writeFileSync(path.join(files, name), content);
    },
    remove(name) {
      fs.rmSync(path.join(files, name), { force: true });
    },
    manifest(value) {
      this.put("latest.json", JSON.stringify(value));
    },
    // The signature file of a file in the server's folder, as the manifest carries it.
    sign(name, trustedComment) {
      const out = path.join(dir, "sig.minisig");
      tool("minisign", ["-S", "-s", sec, "-m", path.join(files, name), "-x", out, "-t", trustedComment]);
      return fs.readFileSync(out).toString("base64");
    },
    // Each request so far as [path, user agent, accept].
    requests() {
      return logLines("requests.log").map((l) => l.split("\t"));
    },
    // How many requests have waited for a .hold file to go.
    held() {
      return logLines("held.log").length;
    },
    async close() {
      if (proc.exitCode === null) {
        const done = new Promise((resolve) => proc.on("exit", resolve));
        proc.kill("SIGTERM");
        await done;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// An install folder as the program runs from it: <root>/current -> elvarin-0.11.1, holding the
// program "elvarin" (here a stand-in script; the harness only names it as the running program).
export function installFolder() {
  const dir = tempDir("elvarin-install-");
  const installRoot = path.join(dir, "opt/elvarin");
  const old = path.join(installRoot, "elvarin-" + OLD_VERSION);
  fs.mkdirSync(old, { recursive: true });
  fs.writeFileSync(path.join(old, "elvarin"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  fs.symlinkSync("elvarin-" + OLD_VERSION, path.join(installRoot, "current"));
  return {
    dir,
    root: installRoot,
    program: path.join(installRoot, "current/elvarin"),
    current: () => fs.readlinkSync(path.join(installRoot, "current")),
    entries: () => fs.readdirSync(installRoot).sort(),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// A release archive in the server's folder: the program (a script that writes "<version> <its own
// path>" into report when started) and a file of random bytes, so that the download comes in many
// pieces. Answers the archive's name.
export function releaseArchive(server, version, report, size = 1 << 20) {
  const stage = tempDir("elvarin-release-");
  try {
    fs.writeFileSync(path.join(stage, "elvarin"), "#!/bin/sh\necho \"" + version + " $(readlink -f \"$0\")\" > '" +
      report + ".tmp'\nmv '" + report + ".tmp' '" + report + "'\n", { mode: 0o755 });
    fs.mkdirSync(path.join(stage, "share"));
    fs.writeFileSync(path.join(stage, "share/filler.bin"), crypto.randomBytes(size));
    const name = "elvarin-" + version + "-linux-x86_64.zip";
    execFileSync("zip", ["-q", "-r", "-X", path.join(server.folder, name), "."], { cwd: stage });
    return name;
  } finally {
    fs.rmSync(stage, { recursive: true, force: true });
  }
}
