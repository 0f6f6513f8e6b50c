/*
 * Finds, announces, downloads, verifies and installs new versions. check() lets find() fetch and
 * read the manifest, keeps the result as the pending release and turns it into a status. Install()
 * works on a copy of that release: download() returns the bytes only after verifyUpdate() accepts
 * them, installUpdate() hands them to the installer, and then the core is locked and Quit called.
 * The background loop uses the same check(), quietly. installing_ admits one installation at a
 * time and mutes checks meanwhile, statusMu_ orders status changes, and stopping_ ends both the
 * loop's waits and the requests.
 */
#include "app/update/updater.h"

#include <algorithm>
#include <cstdio>

#include "app/core.h"
#include "app/helpers.h"
#include "app/update/semver.h"
#include "app/update/status.h"
#include "core/internal/strictjson/decoder.h"
#include "core/minisign/minisign.h"
#include "core/version/version.h"

namespace elvarin::app::update {

namespace {

Error sentence(std::string text) { return Error(ErrUpdate, std::move(text)); }

Error checkFailed(const std::string& cause) {
  return sentence(FormatV("Elvarin couldn't check for updates (%v).", cause));
}

Error networkError(Error cause) {
  // The text is copied out first, because the cause is moved into the new error on the next line.
  std::string text = cause.message();
  return Error(ErrNetwork, std::move(text)).WithCause(std::move(cause));
}

// The text in double quotes with backslash escapes for quotes, backslashes and control
// characters, as a programmer would write it.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // Each "continue" belongs to the for loop, not the switch, so bytes with a short escape
      // never reach the code below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char buf[8];
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));  // C1 controls
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Notes that hold anything besides white space (Unicode spaces other than ASCII count as
// content only when they are not among the common ones below).
bool hasContent(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                 "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                 "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                                 "\u3000"};
  while (!s.empty()) {
    if (isSpace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
      continue;
    }
    auto it = std::find_if(std::begin(kSpaces), std::end(kSpaces), [&](std::string_view sp) { return s.starts_with(sp); });
    if (it == std::end(kSpaces)) return true;
    s.remove_prefix(it->size());
  }
  return false;
}

std::string userAgent() { return "Elvarin/" + version::AppVersion(); }

bool success(long status) { return status >= 200 && status <= 299; }

// The update manifest, as far as the check reads it.
struct Platform {
  std::string url;
  std::string signature;
};
struct Manifest {
  std::string version;
  std::string name;
  std::optional<std::string> notes;
  // Tells a manifest without "platforms" from one whose object is empty. find() falls back to the
  // top-level url only in the first case.
  bool have_platforms = false;
  std::vector<std::pair<std::string, Platform>> platforms;
  std::string url;
  std::string signature;
};

Status skipNull(strictjson::Decoder& d) {
  ELV_TRY(d.Raw());
  return Ok();
}

Status readPlatform(strictjson::Decoder& d, Platform& p) {
  // A null entry leaves the url empty, which find() treats as no release for this platform.
  if (d.NextIsNull()) return skipNull(d);
  return d.Object([&](std::string_view name) -> Status {
    if (name == "url") return d.String(p.url);
    if (name == "signature") return d.String(p.signature);
    return d.Unknown(name);
  });
}

// Member names are case-sensitive, members the manifest does not define are skipped, a
// repeated name is an error, and a null leaves a member as if it were missing.
Result<Manifest> parseManifest(std::string_view text) {
  strictjson::DecodeOptions o;
  o.reject_unknown = false;
  o.null_as_absent = true;
  strictjson::Decoder d(text, o);
  Manifest m;
  // A manifest that is just null gives empty fields; find() then refuses it for its empty version.
  if (d.NextIsNull()) {
    ELV_TRY(skipNull(d));
  } else {
    ELV_TRY(d.Object([&](std::string_view name) -> Status {
      if (name == "version") return d.String(m.version);
      if (name == "name") return d.String(m.name);
      if (name == "notes") {
        // Null clears the optional, so that no notes and empty notes stay distinct in the release.
        if (d.NextIsNull()) {
          m.notes.reset();
          return skipNull(d);
        }
        std::string notes;
        ELV_TRY(d.String(notes));
        m.notes = std::move(notes);
        return Ok();
      }
      if (name == "platforms") {
        if (d.NextIsNull()) {
          m.have_platforms = false;
          m.platforms.clear();
          return skipNull(d);
        }
        m.have_platforms = true;
        m.platforms.clear();
        return d.Object([&](std::string_view key) -> Status {
          Platform p;
          ELV_TRY(readPlatform(d, p));
          m.platforms.emplace_back(std::string(key), std::move(p));
          return Ok();
        });
      }
      if (name == "url") return d.String(m.url);
      if (name == "signature") return d.String(m.signature);
      return d.Unknown(name);
    }));
  }
  ELV_TRY(d.End());
  return m;
}

}  // namespace

std::string_view Processor() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#else
#error "no update artifacts are published for this processor"
#endif
}

std::vector<std::string> PlatformKeys() {
  std::string base = "linux-" + std::string(Processor());
  return {base, base + "-zip"};
}

void Progress::Add(std::size_t n) {
  // An unknown or zero length has no percentage, and this also keeps the division below from
  // dividing by zero.
  if (length_ <= 0) return;
  received_ += static_cast<std::int64_t>(n);
  // Rounds down and stops at 100 even if more bytes arrive than announced. With a length of 1000,
  // adding 5 bytes sends 0, since last_ starts at -1; 4 more still make 0 and send nothing; one
  // more makes 10 bytes and sends 1.
  int pct = static_cast<int>(std::min<std::int64_t>(received_ * 100 / length_, 100));
  if (pct == last_) return;
  last_ = pct;
  if (send_) send_(pct);
}

Status verifyUpdate(ByteView data, std::string_view signature, std::string_view publicKey, std::string_view version) {
  ELV_ASSIGN(std::string keyText, minisign::DecodeBase64Text(publicKey));
  ELV_ASSIGN(minisign::PublicKey key, minisign::ParsePublicKey(keyText));
  ELV_ASSIGN(std::string sigText, minisign::DecodeBase64Text(signature));
  ELV_ASSIGN(minisign::Signature sig, minisign::ParseSignature(sigText));
  ELV_TRY(key.Verify(data, sig));
  // The version is read from the signature's comment only after Verify has passed. Comparing it
  // with the manifest's version keeps a correctly signed older package from being offered as a
  // newer one: signed 0.11.0 against 0.12.0 is a mismatch.
  auto signedVersion = minisign::SignedVersion(sig.TrustedComment);
  if (!signedVersion) return Fail(ErrNoSignedVersion, "no signed version");
  auto a = parseSemver(*signedVersion);
  auto b = parseSemver(version);
  // Compared as versions when both parse, so "v1.2.3" matches "1.2.3"; otherwise the texts must be
  // identical.
  bool same = a && b ? compareSemver(*a, *b) == 0 : *signedVersion == version;
  if (!same) return Fail(ErrSignedVersionMismatch, "signed version mismatch");
  return Ok();
}

std::string installError(const Error& err) {
  // The signature failure comes first and supplies its own ready sentence; its cause isn't shown.
  // Errors of other kinds except ErrNetwork have their message quoted in the general sentence, for
  // example "the update is larger than 256 MiB".
  if (const Error* failed = Find(err, ErrUpdateFailed)) return failed->message();
  if (Is(err, ErrNetwork)) return std::string(kDownloadUnfinishedText);
  return FormatV("The update couldn’t be installed (%v). You can download the new version from ", err.message()) +
         std::string(kSite) + ".";
}

Updater::Updater() : Installer(std::make_shared<platform::install::FolderInstaller>()) {}

Updater::~Updater() {
  stopping_.store(true);
  {
    // The empty locked block closes a gap: without it, the loop could test stopping_ just before
    // it is set and start waiting just after the notification, and join() would then last until
    // that wait ran out.
    std::lock_guard lock(loopMu_);
  }
  loopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void Updater::setLocked(const UpdateStatus& next) {
  // An unchanged status sends no event. Emit runs with statusMu_ held, so events follow the order
  // of the changes, but a callback that sets a status from here would deadlock.
  if (Core->GetUpdateStatus() == next) return;
  Core->SetUpdateStatus(next);
  if (Emit) Emit("state-changed", std::nullopt);
}

void Updater::set(const UpdateStatus& next) {
  std::lock_guard lock(statusMu_);
  setLocked(next);
}

std::optional<Release> Updater::pendingRelease() {
  std::lock_guard lock(mu_);
  return pending_;
}

Result<std::optional<Release>> Updater::find() {
  std::string host = http::Hostname(Endpoint);
  auto unreachable = [&] {
    return sentence("Couldn't reach " + host + ". Check your internet connection and try again.");
  };

  http::Request req;
  req.url = Endpoint;
  req.headers = {{"User-Agent", userAgent()}};
  req.limits = network.check;
  req.ca_file = network.ca_file;
  req.cancel = &stopping_;
  std::string body;
  http::Handlers h;
  // A 204 or an error status needs no body; the status itself is judged after the request returns.
  h.on_response = [](const http::Response& r) { return success(r.status) && r.status != 204; };
  h.on_data = [&](std::string_view piece) -> Result<bool> {
    // Only the first kManifestLimit bytes are read; the rest is cut off.
    std::size_t room = kManifestLimit - body.size();
    body.append(piece.substr(0, room));
    // Returning false at the limit also keeps "room" from reaching below zero, as the body never
    // grows past it.
    return body.size() < kManifestLimit;
  };
  auto resp = http::Get(req, h);
  if (!resp) {
    // Only request errors quote their cause; every other failure becomes the sentence about the
    // connection.
    if (Is(resp.error(), http::ErrRequest)) return Fail(checkFailed(resp.error().message()));
    return Fail(unreachable());
  }
  if (resp->status == 204) return std::optional<Release>();
  if (!success(resp->status)) {
    return Fail(sentence(host + " has no update information right now. Please try again later."));
  }

  auto m = parseManifest(body);
  if (!m) return Fail(checkFailed(m.error().message()));
  // An empty or missing "version" falls back to "name", so {"name":"v1.2.3"} is read as 1.2.3.
  const std::string& versionText = m->version.empty() ? m->name : m->version;
  auto parsed = parseSemver(versionText);
  if (!parsed) return Fail(checkFailed("invalid version " + quote(versionText)));

  Release rel;
  // The normalised text, not the manifest's own, goes on to the status, the signature check and
  // the installer.
  rel.Version = parsed->String();
  rel.Notes = m->notes;
  if (m->have_platforms) {
    const Platform* chosen = nullptr;
    for (const std::string& key : PlatformKeys()) {
      auto it = std::find_if(m->platforms.begin(), m->platforms.end(), [&](const auto& p) { return p.first == key; });
      if (it != m->platforms.end()) {
        chosen = &it->second;
        break;
      }
    }
    // Once "platforms" is present, a missing key or empty url means no update for this build, even
    // if the manifest has a top-level url.
    if (chosen == nullptr || chosen->url.empty()) return std::optional<Release>();
    rel.URL = chosen->url;
    rel.Signature = chosen->signature;
  } else {
    rel.URL = m->url;
    rel.Signature = m->signature;
  }

  auto own = parseSemver(version::AppVersion());
  // Equal or older versions are no update, and neither is anything when the program's own version
  // doesn't parse.
  if (!own || compareSemver(*parsed, *own) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(rel));
}

Result<std::optional<Release>> Updater::check(bool quiet) {
  if (installing_.load()) return Fail(sentence(std::string(kAlreadyInstallingText)));
  if (!quiet) {
    // The lock covers only the status change and is released before find(), so other status
    // changes needn't wait for the network.
    std::lock_guard lock(statusMu_);
    // The status to put back when the check fails: the one shown before the first of the
    // checks from the page that are still running (never their own "checking").
    if (userChecks_++ == 0) beforeChecks_ = Core->GetUpdateStatus();
    setLocked(Checking());
  }
  auto found = find();

  std::lock_guard lock(statusMu_);
  if (!quiet) --userChecks_;
  // While an installation runs its status stands; a check that began before it says nothing.
  bool quietNow = installing_.load();
  if (!found) {
    // Only the last running check from the page puts back the earlier status, and only when
    // nothing newer has been shown since.
    if (!quiet && !quietNow && userChecks_ == 0 && Core->GetUpdateStatus().state == "checking") {
      setLocked(beforeChecks_);
    }
    return Fail(std::move(found).error());
  }
  {
    std::lock_guard pendingLock(mu_);
    // Replaced even during an installation, and emptied when nothing newer was found. A running
    // Install() has its own copy and isn't affected.
    pending_ = *found;
  }
  if (quietNow) return found;
  if (*found) {
    const Release& r = **found;
    // Notes of white space alone are shown as none; the pending release keeps them as they came.
    setLocked(Available(r.Version, r.Notes && hasContent(*r.Notes) ? *r.Notes : std::string()));
  } else {
    setLocked(UpToDate(FormatRFC3339(std::chrono::system_clock::from_time_t(Core->Now()))));
  }
  return found;
}

Result<std::optional<std::string>> Updater::Check() {
  ELV_ASSIGN(auto found, check(false));
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(found->Version);
}

Result<Bytes> Updater::download(const Release& release) {
  http::Request req;
  req.url = release.URL;
  req.headers = {{"User-Agent", userAgent()}, {"Accept", "application/octet-stream"}};
  req.limits = network.download;
  req.piece = 65536;
  req.ca_file = network.ca_file;
  req.cancel = &stopping_;

  const std::size_t limit = network.download_limit;
  auto tooLarge = [&] {
    // A limit of whole MiB is named as such: 268435456 gives "256 MiB", while 1000 gives "1000
    // bytes".
    std::string most = limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
    return Error(ErrUpdate, "the update is larger than " + most);
  };
  Bytes data;
  std::optional<Progress> progress;
  // The response handler can only answer true or false, so the reason for a refusal is kept here
  // and returned after the request.
  std::optional<Error> refused;
  http::Handlers h;
  h.on_response = [&](const http::Response& r) {
    if (!success(r.status)) return false;
    if (r.length > 0 && static_cast<std::uint64_t>(r.length) > limit) {
      refused = tooLarge();
      return false;
    }
    // Reserving is bounded, because the announced length has already passed the limit. Without a
    // length there is no progress, and the limit is enforced piece by piece below.
    if (r.length > 0) {
      data.reserve(static_cast<std::size_t>(r.length));
      progress.emplace(r.length, [this](int pct) {
        if (Emit) Emit("update-progress", strictjson::Value::Int(pct));
      });
    }
    return true;
  };
  h.on_data = [&](std::string_view piece) -> Result<bool> {
    // Checked before the bytes are added, so data.size() never exceeds the limit and the
    // subtraction can't wrap around.
    if (piece.size() > limit - data.size()) return Fail(tooLarge());
    data.insert(data.end(), piece.begin(), piece.end());
    if (progress) progress->Add(piece.size());
    return true;
  };
  auto resp = http::Get(req, h);
  if (!resp) {
    // Transport errors become ErrNetwork, which installError() answers with the sentence about an
    // unfinished download; other errors pass on unchanged.
    if (Is(resp.error(), http::ErrTransport)) return Fail(networkError(std::move(resp).error()));
    return Fail(std::move(resp).error());
  }
  if (refused) return Fail(std::move(*refused));
  if (!success(resp->status)) {
    return Fail(networkError(Error("download request failed with status: " + resp->status_text)));
  }
  // The last step before the bytes leave this method, so a caller never receives an unverified
  // package. The detailed cause is kept inside the error.
  if (auto st = verifyUpdate(data, release.Signature, PublicKey, release.Version); !st) {
    return Fail(Error(ErrUpdateFailed, std::string(kUpdateFailedText)).WithCause(std::move(st).error()));
  }
  return data;
}

Status Updater::installUpdate(ByteView data, std::string_view version) {
  static constexpr std::string_view kZipMagic = "PK\x03\x04";
  // The size is tested first, because taking the first four bytes of a shorter package would be
  // out of range.
  if (data.size() < kZipMagic.size() || AsText(data.first(kZipMagic.size())) != kZipMagic) {
    return Fail(ErrUpdate, "the update package isn't a Linux install archive");
  }
  return Installer->Install(data, version);
}

Status Updater::Install() {
  // exchange() tests and sets in one step, so of two simultaneous calls only one goes on. The
  // other returns before the guard below exists and can't clear the first one's flag.
  if (installing_.exchange(true)) return Fail(sentence(std::string(kAlreadyInstallingText)));
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{installing_};

  std::optional<Release> rel = pendingRelease();
  if (!rel) return Fail(sentence(std::string(kNothingToInstallText)));
  set(Installing(rel->Version));

  // The steps run in a lambda so that an early return from any of them lands in st, and the
  // failure is reported in one place.
  auto st = [&]() -> Status {
    // A copy that cannot replace itself says so before anything is downloaded.
    ELV_TRY(Installer->CanInstall());
    ELV_ASSIGN(Bytes data, download(*rel));
    return installUpdate(data, rel->Version);
  }();
  if (!st) {
    std::string message = installError(st.error());
    set(Failed(rel->Version, message));
    return Fail(sentence(std::move(message)).WithCause(std::move(st).error()));
  }
  // On success the status stays at "installing", and the core is locked before Quit is called.
  Core->Lock();
  if (Quit) Quit();
  return Ok();
}

bool Updater::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(loopMu_);
  // The predicate ignores spurious wake-ups and is tested before waiting, so a stop already
  // requested returns false at once.
  return !loopCv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void Updater::loop() {
  if (!sleep(timing.first_wait)) return;
  // Starting at 0 makes the first check due as soon as automatic checks are allowed. While they
  // are off, due doesn't move, so after they are turned on a check that is due runs at the next
  // wake.
  std::int64_t due = 0;
  while (true) {
    if (Core->Now() >= due && Core->AutoUpdateCheck()) {
      bool ok = check(true).has_value();
      if (stopping_.load()) return;
      // Due times are compared with the core's clock at each wake. With the defaults, a success is
      // followed by 43200 / 600 = 72 waits before the next check, a failure by 6, plus whatever
      // the check itself takes.
      due = Core->Now() + (ok ? timing.after_success : timing.after_failure);
    }
    if (!sleep(timing.wake)) return;
  }
}

void Updater::StartLoop() {
  std::lock_guard lock(loopMu_);
  // Assigning to a thread that is still joinable would end the program, so a second call returns
  // here. The lock keeps two callers from both passing this test.
  if (loop_.joinable() || stopping_.load()) return;
  loop_ = std::thread([this] { loop(); });
}

}  // namespace elvarin::app::update
