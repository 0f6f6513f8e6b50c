// The service's base address. The client's calls are tested against the test service over
// real HTTP in tests/syncservice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/syncnet/server.h"

namespace elvarin::syncnet {
namespace {

// Runs a table of addresses through ValidAPIBase, then has APIBase read the same kind of value
// from the environment. Accepted addresses come back normalised: lower-case scheme and host, no
// trailing slash, and no port where it is the scheme's default, so http with port 443 keeps its
// port while https drops it. In the table, plain http passes for localhost and two loopback
// addresses and is refused for other hosts. An empty want marks a refusal, which value_or turns
// into an empty string.
TEST(APIBase, AddressesThatAreUsedAndRefused) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"HTTPS://Sync.Example.COM:443", "https://sync.example.com"},
      {"https://sync.example.com:8443/", "https://sync.example.com:8443"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://[::1]", "http://[::1]"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.0.0.1:443", "http://127.0.0.1:443"},
      {"https://[2001:DB8::1]:443", "https://[2001:db8::1]"},
      {"https://sync.example.com:", "https://sync.example.com"},
      {"http://sync.example.com", ""},
      {"http://127.0.0.2:8080", ""},
      {"https://sync.example.com/api", ""},
      {"https://sync.example.com//", ""},
      {"https://sync.example.com?", ""},
      {"https://sync.example.com/?a=1", ""},
      {"https://sync.example.com#top", ""},
      {"https://user@sync.example.com", ""},
      {"https://user:pw@sync.example.com", ""},
      {"", ""},
      {"https://", ""},
      {"https:sync.example.com", ""},
      {"localhost:8080", ""},
      {"//localhost:8080", ""},
      {"ftp://localhost", ""},
      {"https://sync.example.com:80x", ""},
      {"https://[::1", ""},
      {"https://sync example.com", ""},
      {"https://sync.example.com\n", ""},
      {"https://sync%2eexample.com", ""},
  };
  for (const auto& c : cases) {
    auto got = ValidAPIBase(c.in);
    EXPECT_EQ(got.value_or(""), c.want) << c.in;
  }
}

// The variable belongs to the whole process, so each step overwrites the one before and the last
// leaves it unset.
TEST(APIBase, FromTheEnvironment) {
  setenv("ELVARIN_API_BASE", "http://LOCALHOST:8080/", 1);
  EXPECT_EQ(APIBase(), "http://localhost:8080");
  setenv("ELVARIN_API_BASE", "http://sync.example.com", 1);
  EXPECT_EQ(APIBase(), kDefaultAPIBase);
  setenv("ELVARIN_API_BASE", "", 1);
  EXPECT_EQ(APIBase(), kDefaultAPIBase);
  unsetenv("ELVARIN_API_BASE");
  EXPECT_EQ(APIBase(), kDefaultAPIBase);
  // The fallback must itself be valid and already normalised, or the two functions would disagree
  // about it.
  EXPECT_EQ(ValidAPIBase(kDefaultAPIBase).value_or(""), kDefaultAPIBase);
}

}  // namespace
}  // namespace elvarin::syncnet
