// elvarin-test-sync-service: the test sync web service as a program of its own, for tests that
// drive separate processes. Prints its base address as the first line of its standard output,
// serves the service and its control interface (README.md) until SIGINT or SIGTERM.
//
//   elvarin-test-sync-service [--host ADDRESS] [--port N] [--tls DIR]
//
// --tls makes a throw-away certificate in DIR (cert.pem is the file to trust) and serves HTTPS.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/syncservice/sync_service.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string tls;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 < argc && arg == "--host") {
      host = argv[++i];
    } else if (i + 1 < argc && arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--tls") {
      tls = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--host ADDRESS] [--port N] [--tls DIR]\n", argv[0]);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so they inherit it

  elvarin::testing::TestSyncService service;
  service.EnableControl();
  std::string base = tls.empty() ? service.Listen(host, port)
                                 : service.ListenTLS(elvarin::testing::MakeTestCert(tls), host, port);
  std::printf("%s\n", base.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  service.Stop();
  return 0;
}
