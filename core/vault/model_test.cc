/*
 * Pins down the limits and exact texts of the vault model: allowed key-derivation ranges, the form
 * of times and ids, printable forms and error messages. The tests are independent of each other
 * and need no vault file.
 */
#include "core/vault/model.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/vault/errors.h"

namespace elvarin::vault {
namespace {

// Tries both ends of each range and the values just outside them, so a limit that became exclusive
// would fail here.
TEST(KdfParams, RangesInclusive) {
  struct Case {
    KdfParams p;
    bool ok;
  } cases[] = {
      {{19456, 2, 1}, true},      {{1048576, 20, 16}, true}, {{19455, 2, 1}, false}, {{1048577, 2, 1}, false},
      {{19456, 1, 1}, false},     {{19456, 21, 1}, false},   {{19456, 2, 0}, false}, {{19456, 2, 17}, false},
      {DefaultKdf, true},         {UnprotectedKdf, true},
  };
  for (const auto& c : cases) {
    auto st = c.p.Validate();
    EXPECT_EQ(st.has_value(), c.ok) << c.p.memory_kib << "/" << c.p.iterations << "/" << c.p.parallelism;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrMalformed));
      EXPECT_EQ(st.error().message(),
                "The vault file is not a valid Elvarin vault (key-derivation settings are outside the allowed range).");
    }
  }
}

TEST(Model, NowRFC3339Form) {
  std::string now = NowRFC3339();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
}

TEST(Model, NewIDIsVersion4) {
  // Ids are random, so several are drawn: a missing version or variant bit could look right by
  // chance in a single one.
  for (int i = 0; i < 20; ++i) {
    auto id = NewID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, std::regex(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
        << *id;
    EXPECT_TRUE(ValidVaultID(*id));
  }
}

TEST(Model, ValidVaultID) {
  EXPECT_TRUE(ValidVaultID("a"));
  // 64 is the longest length allowed; the 65 below is the first refused.
  EXPECT_TRUE(ValidVaultID(std::string(64, 'x')));
  EXPECT_TRUE(ValidVaultID("A-z_09"));
  EXPECT_FALSE(ValidVaultID(""));
  EXPECT_FALSE(ValidVaultID(std::string(65, 'x')));
  EXPECT_FALSE(ValidVaultID("default"));
  EXPECT_FALSE(ValidVaultID("a b"));
  // In UTF-8 this letter is two bytes, and neither is among the accepted ASCII characters.
  EXPECT_FALSE(ValidVaultID("é"));
}

TEST(Model, PrintableFormsHideSecrets) {
  Entry e;
  e.id = "id-1";
  e.title = "my password is hunter2";
  e.password = "hunter2";
  e.notes = "hunter2";
  e.websites = {"https://hunter2.example"};
  EXPECT_EQ(e.String(), "Entry{id: \"id-1\", ...}");
  Passkey p;
  p.id = "pk\"1";
  // The quote inside the id must come out escaped, or it would seem to end the id early.
  p.rp_id = "example.com";
  p.private_key = "secret";
  EXPECT_EQ(p.String(), "Passkey{id: \"pk\\\"1\", rp: \"example.com\"}");
  Data d;
  d.entries.push_back(e);
  d.trash.push_back({e, "2026-01-01T00:00:00Z", std::nullopt});
  EXPECT_EQ(d.String(), "Data{1 entries, 1 in trash, 0 passkeys}");
  Entry odd;
  // Control and invalid bytes are printed as escapes, which keeps the form on one line.
  odd.id = "a\nb\x01\xff";
  EXPECT_EQ(odd.String(), "Entry{id: \"a\\nb\\x01\\xff\", ...}");
}

TEST(Errors, FixedTextsAndIdentity) {
  Error e = Fixed(ErrWrongPassword);
  EXPECT_EQ(e.message(), "That master password is not correct.");
  EXPECT_TRUE(Is(e, ErrWrongPassword));
  EXPECT_FALSE(Is(e, ErrDamaged));
  // A wrapped error matches both its own kind and the one inside it.
  Error io = IOError(Fixed(ErrDamaged));
  EXPECT_TRUE(Is(io, ErrIO));
  EXPECT_TRUE(Is(io, ErrDamaged));
  EXPECT_EQ(io.message(),
            "Could not read or write the vault file: The vault file is damaged or has been modified, so it cannot be "
            "opened safely.");
  Error m = MalformedError("bad salt");
  EXPECT_EQ(MalformedReason(m), "bad salt");
  EXPECT_EQ(m.message(), "The vault file is not a valid Elvarin vault (bad salt).");
}

}  // namespace
}  // namespace elvarin::vault
