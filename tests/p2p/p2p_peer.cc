// A node as a separate program, for tests that run it beside other peers (js-libp2p) or inside
// network namespaces. It allows every device, echoes each message on the sync protocol and
// prints what happens as JSON lines. Commands on standard input, one per line:
//   addrs                        print the node's addresses (with loopback)
//   dial <peer id> <address>...  connect, open a sync stream, send {"from":"elvarin"}, print the reply
//   knock <peer id> <address>... connect as one side of a simultaneous dial (from the listening port)
//   conns <peer id>              print the open connections to the peer and whether one is usable
//   resets <peer id> <n> <address>...
//                                connect, then open n sync streams one after another, each sending
//                                {"n":i} and waiting for the reply or the peer's reset; print how
//                                many opened, or the first error
//   close                        close the node and exit
//
// Options: --listen <address> (repeatable), --mdns, --mdns-interval-ms <n>, --nat,
// --lease-seconds <n>.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/base/crypto.h"
#include "core/internal/strictjson/writer.h"
#include "core/syncnet/node.h"

using namespace elvarin;
using namespace elvarin::syncnet;

namespace {

std::mutex out_mu;

void emit(strictjson::Writer& w) {
  auto text = w.Finish();
  std::lock_guard l(out_mu);
  std::cout << (text ? *text : std::string("{\"error\":\"json\"}")) << std::endl;
}

void emitAddrs(const char* key, const std::vector<std::string>& addrs, const std::string& id = "") {
  strictjson::Writer w;
  w.BeginObject();
  if (!id.empty()) w.Name("id").String(id);
  w.Name(key).BeginArray();
  for (const auto& a : addrs) w.String(a);
  w.EndArray().EndObject();
  emit(w);
}

void emitError(const char* what, const std::string& msg) {
  strictjson::Writer w;
  w.BeginObject().Name(what).String("error").Name("message").String(msg).EndObject();
  emit(w);
}

}  // namespace

int main(int argc, char** argv) {
  auto key = crypto::Ed25519Generate();
  if (!key) return 1;
  Config c;
  c.identity.public_key = key->public_key;
  c.identity.secret = key->secret.Copy();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--listen") c.listen.push_back(next());
    else if (a == "--mdns") c.mdns = true;
    else if (a == "--mdns-interval-ms") c.mdns_options.interval = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--nat") c.nat = true;
    else if (a == "--lease-seconds") c.portmap.lease = std::chrono::seconds(std::stoi(next()));
  }
  c.allowed = [](const std::string&) { return true; };
  c.found = [](const std::string& device, const std::vector<Multiaddr>& addrs) {
    std::vector<std::string> texts;
    for (const auto& m : addrs) texts.push_back(m.String());
    strictjson::Writer w;
    w.BeginObject().Name("found").String(device).Name("addrs").BeginArray();
    for (const auto& t : texts) w.String(t);
    w.EndArray().EndObject();
    emit(w);
  };
  c.handle_sync = [](const std::string&, Stream& s) {
    for (;;) {
      auto m = s.RecvRaw();
      if (!m || !s.Send(*m)) return;
    }
  };
  auto node = Node::Start(std::move(c));
  if (!node) {
    emitError("start", node.error().message());
    return 1;
  }
  emitAddrs("addrs", (*node)->AllAddrs(), (*node)->ID().String());

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "addrs") {
      emitAddrs("addrs", (*node)->AllAddrs());
    } else if (cmd == "dial" || cmd == "knock" || cmd == "conns" || cmd == "resets") {
      std::string peer;
      in >> peer;
      int count = 0;
      if (cmd == "resets") in >> count;
      std::vector<std::string> addrs;
      for (std::string a; in >> a;) addrs.push_back(a);
      auto id = PeerIdFromText(peer);
      auto ed = id ? EdOf(*id) : Result<Bytes>(Fail(ErrBadPeerId, "bad peer id"));
      if (!ed) {
        emitError(cmd.c_str(), ed.error().message());
        continue;
      }
      if (cmd == "conns") {
        strictjson::Writer w;
        w.BeginObject().Name("conns").Int((*node)->Connections(*ed)).Name("connected").Bool((*node)->Connected(*ed));
        w.EndObject();
        emit(w);
        continue;
      }
      auto ctx = Context::WithTimeout(std::chrono::seconds(10));
      auto r = (*node)->Connect(ctx, *ed, addrs, cmd == "knock");
      if (!r) {
        emitError(cmd.c_str(), r.error().message());
        continue;
      }
      if (cmd == "resets") {
        int opened = 0;
        std::string failure;
        for (int i = 0; i < count && failure.empty(); ++i) {
          auto s = (*node)->Open(Context::WithTimeout(std::chrono::seconds(30)), *ed, kSyncProtocol);
          if (!s) {
            failure = "stream " + std::to_string(i + 1) + ": " + s.error().message();
            break;
          }
          ++opened;
          if (auto sent = (*s)->Send("{\"n\":" + std::to_string(i) + "}"); sent) (void)(*s)->RecvRaw();
        }
        strictjson::Writer w;
        w.BeginObject().Name("resets").String(failure.empty() ? "ok" : "error").Name("opened").Int(opened);
        if (!failure.empty()) w.Name("message").String(failure);
        w.Name("connected").Bool((*node)->Connected(*ed)).EndObject();
        emit(w);
        continue;
      }
      if (cmd == "knock") {
        strictjson::Writer w;
        w.BeginObject().Name("knock").String("ok").EndObject();
        emit(w);
        continue;
      }
      auto s = (*node)->Open(ctx, *ed, kSyncProtocol);
      if (!s) {
        emitError("dial", s.error().message());
        continue;
      }
      auto sent = (*s)->Send("{\"from\":\"elvarin\"}");
      auto reply = sent ? (*s)->RecvRaw() : Result<std::string>(Fail(std::move(sent).error()));
      if (!reply) {
        emitError("dial", reply.error().message());
        continue;
      }
      strictjson::Writer w;
      w.BeginObject().Name("dial").String("ok").Name("reply").String(*reply).EndObject();
      emit(w);
    } else if (cmd == "close") {
      break;
    }
  }
  auto closed = (*node)->Close();
  strictjson::Writer w;
  w.BeginObject().Name("closed").Bool(closed.has_value()).EndObject();
  emit(w);
  return 0;
}
