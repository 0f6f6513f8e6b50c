// A sync web service for tests: a real HTTP server on 127.0.0.1 that checks every request as
// the real service would (the Ed25519 request signature, the time window, fresh nonces, the
// group signature of a join, exactly the members each call sends) and keeps its state in
// memory: groups and their devices, presence and observed addresses, knocks, pairings and
// their claims, each device's mailbox, sealed invites, removed devices and forgotten ones.
//
// It can be told to fail (Inject): any status, a delay, an oversized body, any body text (bad
// JSON, duplicate members, an empty answer), extra headers (a redirect), or a connection that
// drops in the middle of the answer; either instead of handling the request, or after
// handling it (the change is made, the answer lost or replaced).
//
// Use from C++:
//   elvarin::testing::TestSyncService svc;
//   std::string base = svc.Listen();          // "http://127.0.0.1:PORT"
//   svc.Inject({.path = "/api/v1/sync/presence", .status = 503});
//   ... svc.Requests(), svc.Device(id), svc.MailCount(id), svc.SetClockOffset(...)
// Several listeners may share one state (Listen again, e.g. from a thread that entered another
// network namespace, or ListenTLS for HTTPS). Every method is safe from any thread.
//
// The program elvarin-test-sync-service (main.cc) serves the same on a port of its own, with
// the control interface of EnableControl() under "/control/"; see README.md beside this file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/tls_cert.h"

namespace elvarin::testing {

// One failure to give. Requests match when their path equals path (empty: any path) and, when
// device is set, their Elvarin-Device header names it. The first matching fault is used.
struct Fault {
  std::string path;
  std::string device;
  // Only requests whose body holds this text (such as a mailbox item's recipient).
  std::string body_has;
  // How many matching requests it applies to; 0: every one until ClearFaults().
  int times = 1;
  // false: answer in place of the service (nothing is checked, nothing changes);
  // true: the service handles the request first and its answer is then replaced.
  bool after = false;
  // The answer's status; 0 keeps 200 (or, with after, the service's own status).
  int status = 0;
  // The answer's body; unset gives an empty body (or, with after, the service's own body).
  std::optional<std::string> body;
  // The body is padded with spaces to this many bytes.
  std::size_t pad_to = 0;
  // Only this many bytes of the body are sent before the connection is dropped (the answer
  // still announces the whole length).
  std::optional<std::size_t> drop_after;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Extra answer headers, such as a Location for a redirect.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A request as it arrived, with what the service answered.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;
  int status = 0;
  bool faulted = false;
  std::chrono::steady_clock::time_point at{};  // when it arrived

  // The value of a header (names compared without regard to case), or empty text.
  std::string Header(std::string_view name) const;
};

// What the service holds on one device.
struct DeviceView {
  std::string id;
  std::string ed25519;  // standard base64
  std::string x25519;   // standard base64
  std::string group;     // the group it joined; empty when none
  std::string admitted;  // the group a pairing claim admitted it to, before its join
  bool removed = false;
  std::vector<std::string> addrs;
  std::string observed_ip;
  std::int64_t last_seen = 0;  // unix seconds of its last presence; 0: never
  std::vector<std::string> knocks;  // devices that knocked and were not yet reported
  std::size_t mail = 0;              // items waiting in its mailbox
};

struct ServiceOptions {
  // Requests whose Elvarin-Time is further than this from the service's clock are refused.
  std::int64_t window_seconds = 300;
  // How long a pairing and a sealed invite stay on the service.
  std::int64_t pairing_seconds = 600;
  std::int64_t invite_seconds = 7 * 24 * 3600;
  // Largest request body read (larger: 413).
  std::size_t max_request = 4 * 1024 * 1024;
  // Largest mailbox item and sealed invite kept (larger: 413).
  std::size_t max_item = 1'048'576;
  std::size_t max_invite = 16'384;
};

class TestSyncService {
 public:
  explicit TestSyncService(ServiceOptions options = {});
  ~TestSyncService();
  TestSyncService(const TestSyncService&) = delete;
  TestSyncService& operator=(const TestSyncService&) = delete;

  // Starts a listener on host and port (0: any free one) and returns its base address,
  // "http://127.0.0.1:PORT" ("http://[::1]:PORT" for an IPv6 host). Aborts when it can't bind.
  std::string Listen(const std::string& host = "127.0.0.1", int port = 0);
  // The same over TLS with the given certificate: "https://127.0.0.1:PORT".
  std::string ListenTLS(const TestCert& cert, const std::string& host = "127.0.0.1", int port = 0);
  // The first listener's base address.
  std::string Base() const;
  // Serves the control interface under "/control/" on every listener (see README.md).
  void EnableControl();
  // Stops every listener; pending delayed answers end at once. Also done by the destructor.
  void Stop();

  void Inject(Fault fault);
  void ClearFaults();
  // Answers held back by a fault's delay that are waiting now are sent at once (a fault that
  // stays holds the later ones again).
  void ReleaseDelayed();

  // A service that does not keep the owner's word: the cancelled invite with this id is handed
  // out again to whoever claims it. False when there is no cancelled invite with its content.
  bool ReopenInvite(const std::string& id);

  // The service's clock is the system clock moved by this offset.
  void SetClockOffset(std::chrono::seconds offset);
  std::int64_t Now() const;

  std::vector<LoggedRequest> Requests() const;
  // Requests to that path (all requests when empty) seen so far.
  std::size_t RequestCount(std::string_view path = {}) const;
  void ClearRequests();

  // Forgets all state, faults and logged requests; the clock offset goes back to zero.
  void Reset();

  std::optional<DeviceView> Device(const std::string& id) const;
  // The devices that joined the group (removed ones included), in id order.
  std::vector<std::string> Members(const std::string& group) const;
  std::size_t MailCount(const std::string& device) const;
  // The whole state as one JSON document (what /control/state answers).
  std::string StateJSON() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace elvarin::testing
