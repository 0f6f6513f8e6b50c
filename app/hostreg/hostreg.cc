/*
 * Sets up, checks and removes the link between browsers and the native host program, and opens the
 * extension's store pages. BrowserInstall finds the host beside the running program, writes a
 * manifest for each detected browser, points the browser at it and then reports through
 * BrowserStatuses. That report is read afresh from the registry and the manifest files, so nothing
 * is remembered between calls. Everything that depends on the platform goes through the Registry
 * the caller passes in.
 */
#include "app/hostreg/hostreg.h"

#include <fstream>
#include <system_error>

#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"
#include "core/protocol/protocol.h"

namespace elvarin::app {

namespace fs = std::filesystem;
using strictjson::Value;

namespace {

constexpr std::string_view kDescription = "Elvarin desktop app";
// A manifest is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxManifestBytes = 1 << 20;

// Found starts as false and is filled in by BrowserApps. The ID is also the key given to the
// registry to locate the browser. Edge shares Chrome's kind and store page.
std::vector<BrowserApp> appRows() {
  return {
      {"chrome", "Google Chrome", "chrome", false, std::string(kChromeStoreURL)},
      {"firefox", "Firefox", "firefox", false, std::string(kFirefoxStoreURL)},
      {"edge", "Microsoft Edge", "chrome", false, std::string(kChromeStoreURL)},
  };
}

Value texts(const std::vector<std::string>& items) {
  Value out = Value::Array();
  for (const auto& s : items) out.Append(Value::String(s));
  return out;
}

// Chrome and Firefox manifests differ only in the name and content of the list of permitted
// extensions; the other members are built the same way.
Value manifest(std::string_view listName, Value list, const std::string& hostPath) {
  Value m = Value::Object();
  m.Set(std::string(listName), std::move(list));
  m.Set("description", Value::String(std::string(kDescription)));
  m.Set("name", Value::String(std::string(kNativeHostName)));
  m.Set("path", Value::String(hostPath));
  m.Set("type", Value::String("stdio"));
  return m;
}

std::string formatS(std::string_view format, std::string_view s) {
  std::string out(format);
  // Replaces only the first "%s", so a "%s" inside the inserted text stays as it is, and so does a
  // "%v" meant for a later step.
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, s);
  return out;
}

}  // namespace

Value BrowserStatus::JSON() const {
  Value v = Value::Object();
  v.Set("browser", Value::String(Browser));
  v.Set("detected", Value::Bool(Detected));
  v.Set("installed", Value::Bool(Installed));
  v.Set("location", Value::String(Location));
  return v;
}

Value BrowserApp::JSON() const {
  Value v = Value::Object();
  v.Set("id", Value::String(ID));
  v.Set("name", Value::String(Name));
  v.Set("kind", Value::String(Kind));
  v.Set("found", Value::Bool(Found));
  v.Set("store_url", StoreURL ? Value::String(*StoreURL) : Value());
  return v;
}

bool isDir(const fs::path& p) {
  // The error_code overload makes a path that can't be examined count as "no" instead of throwing.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// With the program at /opt/elvarin/app this gives /opt/elvarin/elvarin-native-host. It doesn't
// check that the file exists; hostPath does.
std::optional<fs::path> ExpectedHostPath(Registry& reg) {
  auto exe = reg.ExecutablePath();
  if (!exe || exe->empty()) return std::nullopt;
  // Browsers start only programs named by an absolute path. Links are not resolved here.
  std::error_code ec;
  fs::path abs = fs::absolute(*exe, ec);
  if (ec) return std::nullopt;
  return abs.parent_path() / kHostProgram;
}

Result<fs::path> hostPath(Registry& reg) {
  auto p = ExpectedHostPath(reg);
  if (!p) return Fail(Error("Couldn't locate the Elvarin browser helper."));
  if (!isFile(*p)) return Fail(Error(formatS("The Elvarin browser helper is missing (%s). Reinstall Elvarin.", p->string())));
  return *p;
}

std::vector<BrowserEntry> browserEntries(Registry& reg) { return reg.Entries(kNativeHostName); }

Value chromeManifest(const std::string& hostPath) {
  return manifest("allowed_origins", texts(protocol::ChromeAllowedOrigins()), hostPath);
}

Value firefoxManifest(const std::string& hostPath) {
  std::vector<std::string> ids;
  for (auto id : protocol::FirefoxExtensionIDs()) ids.emplace_back(id);
  return manifest("allowed_extensions", texts(ids), hostPath);
}

Status writeJSON(Registry& reg, const fs::path& path, const Value& value) {
  // "path: cause", built by hand so that a "%v" inside the path stays as it is.
  auto wrap = [&path](Error cause) {
    // The message must be copied out before cause is moved into the new error.
    std::string text = path.string() + ": " + cause.message();
    return Error(std::move(text)).WithCause(std::move(cause));
  };
  auto text = strictjson::MarshalIndent(value);
  // The text is complete before the registry is asked to write, so a value that can't be turned
  // into JSON leaves the file untouched.
  if (!text) return Fail(wrap(std::move(text).error()));
  if (auto st = reg.WriteManifest(path, *text); !st) return Fail(wrap(std::move(st).error()));
  return Ok();
}

bool manifestPointsAt(const fs::path& manifest, const std::string& hostPath, bool hostKnown) {
  if (!hostKnown) return false;
  std::error_code ec;
  // file_size runs before ec is tested, so a failed size query also ends here. The limit is
  // 1,048,576 bytes, and a file of exactly that size is still read.
  if (!isFile(manifest) || fs::file_size(manifest, ec) > kMaxManifestBytes || ec) return false;
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = strictjson::ParseValue(text);  // a repeated member keeps its last value
  if (!v || !v->IsObject()) return false;
  const Value* path = v->Find("path");
  // Compares text, not files: another spelling of the same path, or a link to the host, counts as
  // not pointing at it.
  return path != nullptr && path->IsString() && path->Text() == hostPath;
}

Result<std::vector<BrowserStatus>> BrowserInstall(Registry& reg) {
  // Comes before the loop so that a missing host program stops the install before any browser is
  // changed.
  ELV_ASSIGN(fs::path host, hostPath(reg));
  for (const auto& e : browserEntries(reg)) {
    if (!e.detected) continue;
    Value m = e.chromeStyle ? chromeManifest(host.string()) : firefoxManifest(host.string());
    // The manifest is written first, so a browser is not pointed at a file that failed to be
    // written.
    ELV_TRY(writeJSON(reg, e.file, m));
    ELV_TRY(reg.Point(e));
  }
  return BrowserStatuses(reg);
}

Status BrowserRemove(Registry& reg) {
  // Has no test for detected, so entries of browsers no longer found are cleared as well. Errors
  // from deleting the file are dropped; a manifest that is already gone is no problem.
  for (const auto& e : browserEntries(reg)) {
    reg.Unpoint(e);
    std::error_code ec;
    fs::remove(e.file, ec);
  }
  return Ok();
}

std::vector<BrowserStatus> BrowserStatuses(Registry& reg) {
  // A missing host program is not an error here: every browser is still listed, with Installed
  // false.
  auto host = hostPath(reg);
  std::string hostText = host ? host->string() : std::string();
  std::vector<BrowserStatus> out;
  for (const auto& e : browserEntries(reg)) {
    BrowserStatus s;
    s.Browser = e.browser;
    s.Detected = e.detected;
    // Both halves are needed: the browser must point at the manifest, and the manifest must name
    // this copy's host program.
    s.Installed = reg.PointsAt(e) && manifestPointsAt(e.file, hostText, host.has_value());
    s.Location = e.location;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<BrowserApp> BrowserApps(Registry& reg) {
  auto rows = appRows();
  for (auto& r : rows) {
    r.Found = reg.LocateBrowser(r.ID).has_value();
    // Named as the person knows it: Chromium where it stands in for Chrome.
    if (r.Found) {
      if (auto name = reg.StandInName(r.ID)) r.Name = *name;
    }
  }
  return rows;
}

Status OpenStore(Registry& reg, std::string_view id) { return openStoreIn(reg, id, BrowserApps(reg)); }

// Without a break in the loop, the last row with a matching ID wins. row points into apps, so the
// table must outlive the call; the temporary that OpenStore passes lives until the call returns.
Status openStoreIn(Registry& reg, std::string_view id, std::span<const BrowserApp> apps) {
  const BrowserApp* row = nullptr;
  for (const auto& a : apps) {
    if (a.ID == id) row = &a;
  }
  if (row == nullptr) return Fail(Error("Unknown browser."));
  if (!row->StoreURL) return Fail(Error(formatS("The Elvarin extension isn't available for %s yet.", row->Name)));
  // Looks the browser up again and doesn't read row->Found, so a table filled in earlier can't
  // decide the outcome.
  auto program = reg.LocateBrowser(row->ID);
  if (!program) return Fail(Error(formatS("%s wasn't found on this computer.", row->Name)));
  if (auto st = reg.OpenWith(*program, *row->StoreURL); !st) {
    // formatS fills in the name and leaves "%v" in the text that goes to Wrap along with the
    // cause.
    return Fail(Error::Wrap(ErrPlain, formatS("Couldn't open %s: %v", row->Name), std::move(st).error()));
  }
  return Ok();
}

}  // namespace elvarin::app
