/*
 * Pins down the JSON text, the hashes, the version vector operations and the record rules. The
 * JSON and hash tests compare against literal text, because a changed member order or a newly
 * written empty field would alter the hash of the same value. The remaining tests go through the
 * edges of the comparisons: zero numbers, devices missing from a vector, and keys with too few or
 * too many parts. No state is shared between the tests.
 */
#include "core/replica/record.h"

#include <gtest/gtest.h>

namespace elvarin::replica {
namespace {

// Copies the secret bytes into a plain string for comparing. When encoding fails, it records a
// test failure and returns an empty string, so the caller carries on.
std::string json(const Value& v) {
  auto r = EncodeValue(v);
  EXPECT_TRUE(r.has_value());
  return r ? std::string(r->view()) : std::string();
}

// Each case is checked in both directions: the value must encode to exactly this text, and the
// text must decode to an equal value. The second check shows that fields left out when empty, such
// as the vault's key and deleted, come back as empty.
TEST(ValueJSON, EveryKindInItsFixedForm) {
  Value entry;
  entry.entry = EntryValue{"default", Entry{"id1", "Mail", {}, "me", "pw", "", "2024-01-01T00:00:00Z", "m"},
                           Trashed{"2024-02-02T00:00:00Z", VaultRef{"w", "Work", false}}};
  Value passkey;
  passkey.passkey = PasskeyValue{"default", Passkey{"k1", "rp", "RP", "u", "un", "ud", "c", "pub", "priv", -7, 3,
                                                    "c1", "m1", std::nullopt}};
  Value vault;
  vault.vault = VaultValue{"Work", "", 5, "", 0, ShareRef{"s1", "owner"}};
  Value setting;
  // An empty setting is still a set member, so it has to appear in the JSON as an empty string and
  // not vanish.
  setting.setting = "";
  Value device;
  device.device = DeviceValue{"PC", "ed", "x", "a", false, ""};
  Value unlock;
  unlock.unlock = UnlockValue{19456, 2, 1, "c2E=", "aWQ=", "a2V5", "EV1-X"};
  Value member;
  member.member = MemberValue{"Ann", "member", "", "", "t", false, true};
  Value invite;
  invite.invite = InviteValue{"Bob", "c", "e", "dmVy", false, "acc"};
  Value share_device;
  share_device.share_device = ShareDeviceValue{"d1", "n", "e", "x", true};

  struct Case {
    // The tombstone in the first case is a temporary. Binding it to this reference within the
    // braces keeps it alive as long as the array; a constructor taking the reference would not.
    const Value& v;
    const char* want;
  } cases[] = {
      {Value::Tombstone(), R"({"gone":true})"},
      {entry,
       R"({"gone":false,"entry":{"vault":"default","entry":{"id":"id1","title":"Mail","websites":[],"username":"me","password":"pw","notes":"","created":"2024-01-01T00:00:00Z","modified":"m"},"trashed":{"deleted":"2024-02-02T00:00:00Z","from":{"id":"w","name":"Work","in_trash":false}}}})"},
      {passkey,
       R"({"gone":false,"passkey":{"vault":"default","passkey":{"id":"k1","rp_id":"rp","rp_name":"RP","user_id":"u","user_name":"un","user_display_name":"ud","credential_id":"c","public_key":"pub","private_key":"priv","alg":-7,"sign_count":3,"created":"c1","modified":"m1"}}})"},
      {vault, R"({"gone":false,"vault":{"name":"Work","order":5,"key_gen":0,"share":{"id":"s1","role":"owner"}}})"},
      {setting, R"({"gone":false,"setting":""})"},
      {device, R"({"gone":false,"device":{"name":"PC","ed25519":"ed","x25519":"x","added":"a","removed":false}})"},
      {unlock,
       R"({"gone":false,"unlock":{"memory_kib":19456,"iterations":2,"parallelism":1,"salt":"c2E=","secret_key_id":"aWQ=","unlock_key":"a2V5","secret_key":"EV1-X"}})"},
      {member, R"({"gone":false,"member":{"name":"Ann","role":"member","added":"t","removed":false,"left":true}})"},
      {invite,
       R"({"gone":false,"invite":{"to":"Bob","created":"c","expires":"e","verifier":"dmVy","revoked":false,"member":"acc"}})"},
      {share_device,
       R"({"gone":false,"share_device":{"device":"d1","name":"n","ed25519":"e","x25519":"x","removed":true}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.v), c.want);
    auto back = DecodeValue(c.want);
    // Stops the test here, since the next line reads the result.
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.v) << c.want;
  }
}

TEST(ValueJSON, ReadingRules) {
  // Unknown members are ignored, null gives the empty value.
  auto v = DecodeValue(R"({"gone":null,"extra":[1,{"a":2}],"vault":{"name":null,"order":3,"zz":1}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->gone);
  ASSERT_TRUE(v->vault.has_value());
  EXPECT_EQ(v->vault->name, "");
  EXPECT_EQ(v->vault->order, 3u);
  // A null leaves an optional member unset, so this decodes without error to a value with no
  // members at all, which ValidRecord would refuse.
  auto n = DecodeValue(R"({"entry":null,"setting":null})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->SetCount(), 0);

  // In order: a repeated member, a string that is not UTF-8, text after the object, a negative
  // number for an unsigned field, and an array in place of the object.
  for (const char* bad : {R"({"gone":true,"gone":false})", "{\"setting\":\"\xff\"}", R"({"Gone":true} x)",
                          R"({"vault":{"order":-1}})", R"([])"}) {
    EXPECT_FALSE(DecodeValue(bad).has_value()) << bad;
  }
  // Names match exactly: "Gone" is an unknown member.
  auto cased = DecodeValue(R"({"Gone":true})");
  ASSERT_TRUE(cased.has_value());
  EXPECT_FALSE(cased->gone);
}

TEST(ValueHash, IsSha256OfTheJSON) {
  // The digest of {"gone":true}. If it changes, the JSON form of a tombstone has changed too.
  EXPECT_EQ(TombstoneHash(), "b004ab8f934ed7eec4abac5484dbefd9e94d1af8a5c25df524c23121111c2ad9");
  Value s;
  s.setting = "x";
  EXPECT_EQ(Hash(s), "370e3fb9f6ccded6ef442584a1e0c006aef2ff158855dbeea0389535815d9a68");
  // A lone first byte of a two-byte UTF-8 sequence: the value cannot be encoded, so there is
  // nothing to hash.
  s.setting = "\xc3";
  EXPECT_EQ(Hash(s), "");
}

TEST(VersionVector, Operations) {
  VV a{{"x", 2}, {"y", 1}};
  EXPECT_TRUE(Has(a, Dot{"x", 2}));
  EXPECT_FALSE(Has(a, Dot{"x", 3}));
  EXPECT_FALSE(Has(a, Dot{"x", 0}));
  EXPECT_FALSE(Has(a, Dot{"z", 1}));
  EXPECT_TRUE(Covers(a, {}));
  EXPECT_TRUE(Covers({}, {}));
  // The vector lacks z, but a needed number of 0 asks for nothing. With z at 1, as in the next
  // check, the same gap makes Covers fail.
  EXPECT_TRUE(Covers(a, VV{{"x", 1}, {"z", 0}}));
  EXPECT_FALSE(Covers(a, VV{{"z", 1}}));
  EXPECT_FALSE(Covers(VV{{"x", 1}}, a));
  EXPECT_EQ(Join(a, {}), a);
  // The x of a wins with 2 over 1, y is only in a, and z is only in the other vector.
  EXPECT_EQ(Join(a, VV{{"x", 1}, {"z", 4}}), (VV{{"x", 2}, {"y", 1}, {"z", 4}}));
}

TEST(RecordText, ShowsKeyAndDotOnly) {
  Record r{"e/1", 9, Dot{"dev", 4}, {{"dev", 4}}, {}};
  // The value is filled in so that the exact comparison below would fail if any of it reached the
  // text.
  r.v.setting = "secret";
  EXPECT_EQ(r.String(), "Record{e/1, {dev 4}}");
}

TEST(HybridClock, TimeOfAClockValue) {
  // Multiplying by 65536 puts the milliseconds above the low 16 bits, and the 77 in those bits
  // must not change the time read back.
  std::uint64_t c = 1700000000123ull * 65536 + 77;
  EXPECT_EQ(UnixMillis(ClockTime(c)), 1700000000123ull);
  EXPECT_EQ(RFC3339(ClockTime(c)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(Kind("p/s/d"), "p");
  EXPECT_EQ(Kind("nokind"), "nokind");
}

TEST(ValidRecord, Rules) {
  // Gives each record a dot and a vector that agree, so that only the key and the value decide the
  // outcome.
  auto rec = [](std::string key, Value v) { return Record{key, 1, Dot{"d", 1}, {{"d", 1}}, std::move(v)}; };
  Value entry;
  entry.entry = EntryValue{"default", Entry{"abc", "", {}, "", "", "", "", ""}, std::nullopt};
  Value vault;
  vault.vault = VaultValue{};
  Value unlock;
  unlock.unlock = UnlockValue{};
  Value sd;
  sd.share_device = ShareDeviceValue{};
  Value setting;
  setting.setting = "1";
  // Two members set at once, and below it none: both miss the required count of exactly one.
  Value both = entry;
  both.gone = true;
  Value none;

  // Most cases vary the key or the value. The last three keep a good key and setting and break the
  // bookkeeping instead: a dot of 2 above the vector's 1, a dot of 0, and a vector without the
  // dot's device.
  struct Case {
    Record r;
    bool valid;
  } cases[] = {
      {rec("e/abc", entry), true},
      {rec("e/abd", entry), false},
      {rec("e", entry), false},
      {rec("e/x", Value::Tombstone()), true},
      {rec("k/x", Value::Tombstone()), true},
      {rec("v/x", Value::Tombstone()), false},
      {rec("v/x", vault), true},
      {rec("s/theme", setting), true},
      {rec("s/theme", vault), false},
      {rec("a/unlock", unlock), true},
      {rec("a/other", unlock), false},
      {rec("p/s", sd), false},
      {rec("p/s/d", sd), true},
      {rec("p/s/d/x", sd), false},
      {rec("x/1", setting), false},
      {rec("ss/1", setting), false},
      {rec("e/abc", both), false},
      {rec("s/a", none), false},
      {Record{"s/a", 1, Dot{"d", 2}, {{"d", 1}}, setting}, false},
      {Record{"s/a", 1, Dot{"d", 0}, {{"d", 1}}, setting}, false},
      {Record{"s/a", 1, Dot{"d", 1}, {{"e", 1}}, setting}, false},
  };
  // The record's text in the message names the key and dot of the case that failed.
  for (const auto& c : cases) EXPECT_EQ(ValidRecord(c.r), c.valid) << c.r.String();
}

TEST(RecordJSON, RoundTrip) {
  Record r{"s/theme", 123, Dot{"dev", 4}, {{"dev", 4}}, {}};
  r.v.setting = "dark";
  auto j = EncodeRecord(r);
  ASSERT_TRUE(j.has_value());
  // The order of the members is part of the expected text, as is the vector written as an object
  // keyed by device.
  EXPECT_EQ(j->view(), R"({"k":"s/theme","t":123,"dot":{"d":"dev","n":4},"vv":{"dev":4},"v":{"gone":false,"setting":"dark"}})");
  auto back = DecodeRecord(j->view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->k, r.k);
  EXPECT_EQ(back->vv, r.vv);
  EXPECT_EQ(back->v, r.v);
}

}  // namespace
}  // namespace elvarin::replica
