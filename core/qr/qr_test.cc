/*
 * Checks the encoder and the decoder on their own, against each other and against outside
 * programs. Symbols from EncodeMatrix are drawn into pixels by rasterise, then read back by Decode
 * or, through a PGM file, by zbarimg; in the other direction qrencode and ImageMagick make the
 * frames that Decode reads. The tests that use outside programs fail, rather than skip, when a
 * tool is not installed, and keep their files in a TempDir.
 */
#include "core/qr/qr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace elvarin::qr {
namespace {

using elvarin::testing::TempDir;

const std::string kSecretKeyText = "EV1-ABCDEF-GHJKMN-PQRST-VWXYZ-01234-567890";

// The modules as grey pixels: scale pixels a module, a white quiet zone of 4 modules.
Bytes rasterise(const internal::Matrix& m, int scale, int& side) {
  // side is handed back through the reference: 29 modules at scale 4 give (29 + 8) * 4 = 148
  // pixels.
  side = (m.width + 2 * kQuietZone) * scale;
  Bytes px(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 255);
  for (int y = 0; y < m.width; ++y)
    for (int x = 0; x < m.width; ++x)
      if (m.dark[static_cast<std::size_t>(y * m.width + x)])
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx)
            px[static_cast<std::size_t>(((y + kQuietZone) * scale + dy) * side + (x + kQuietZone) * scale + dx)] = 0;
  return px;
}

// Turns a square image clockwise: the pixel at column x, row y moves to column side - 1 - y, row
// x, so the top left corner lands top right. Four turns restore the image.
Bytes rotate90(const Bytes& px, int side) {
  Bytes out(px.size());
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) out[static_cast<std::size_t>(x * side + (side - 1 - y))] = px[static_cast<std::size_t>(y * side + x)];
  return out;
}

// Returns what the command prints on standard output. The status is the raw value from pclose, 0
// for a clean exit, and is written only once the command has been started and closed. The command
// goes through the shell, so callers quote paths and texts themselves.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

bool haveTool(const char* path) { return access(path, X_OK) == 0; }

// The key text has 42 characters. At level M, version 2 holds 38 alphanumeric characters, so
// version 3 is needed. A symbol of version v is 17 + 4v modules wide: 29 here, and 37 with the
// quiet zone. The path starts at "M4 4" because the corner of a finder pattern is dark.
TEST(Encode, SecretKeyTextNeedsVersionThree) {
  EXPECT_EQ(internal::ModeFor(kSecretKeyText), internal::Mode::Alphanumeric);
  auto m = internal::EncodeMatrix(kSecretKeyText);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 29);
  auto code = Encode(kSecretKeyText);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size, 37);
  EXPECT_EQ(code->path.rfind("M4 4h1v1h-1z", 0), 0u);
  EXPECT_EQ(code->path, internal::PathOf(*m));
  // 38 alphanumeric characters still fit version 2.
  EXPECT_EQ(internal::EncodeMatrix(std::string(38, 'A'))->width, 25);
  EXPECT_EQ(internal::EncodeMatrix(std::string(39, 'A'))->width, 29);
}

TEST(Encode, ModeFollowsTheCharacters) {
  struct Case {
    std::string text;
    internal::Mode mode;
  } cases[] = {{"0123456789", internal::Mode::Numeric},
               {"EV1-AB CD$%*+./:", internal::Mode::Alphanumeric},
               {"ev1-abc", internal::Mode::Bytes},
               {"PAIR:ab", internal::Mode::Bytes},
               {"caf\xc3\xa9", internal::Mode::Bytes}};
  for (const auto& c : cases) EXPECT_EQ(internal::ModeFor(c.text), c.mode) << c.text;
}

TEST(Encode, PathStepsFollowTheModules) {
  // Indices 0 and 3 are dark, which are modules (0, 0) and (1, 1); the quiet zone moves them to 4
  // 4 and 5 5.
  internal::Matrix m{2, {true, false, false, true}};
  EXPECT_EQ(internal::PathOf(m), "M4 4h1v1h-1zM5 5h1v1h-1z");
  Code c{10, "M4 4h1v1h-1z"};
  EXPECT_EQ(MarshalCode(c).value(), "{\"size\":10,\"path\":\"M4 4h1v1h-1z\"}");
}

TEST(Encode, RefusedTextsGiveTheEncodersError) {
  // The first two fail in the conversion to ISO-8859-1: the euro sign lies outside it, and ff is
  // not UTF-8. The other two reach the encoder and are too long for version 40 at level M, which
  // holds 2331 bytes or 5596 digits.
  for (std::string text : {std::string("\xe2\x82\xac"), std::string("ok\xff"), std::string(4000, 'x'), std::string(8000, '7')}) {
    auto code = Encode(text);
    ASSERT_FALSE(code) << text.size();
    EXPECT_TRUE(Is(code.error(), ErrEncode));
    EXPECT_FALSE(code.error().message().empty());
  }
}

TEST(Decode, FrameSizeIsCheckedFirst) {
  // Some rows have a product that looks right: -640 x -480 also gives 307200, and 2^32 x 2^32
  // wraps to 0, the size of the empty buffer. They are caught only if each side is checked before
  // multiplying. 4096 x 4096 is exactly the limit, and one more row exceeds it.
  struct Case {
    std::int64_t w, h;
    std::size_t bytes;
    bool sizeOk;
  } cases[] = {{640, 480, 307200, true}, {640, 480, 307199, false}, {0, 480, 0, false}, {640, 0, 0, false},
               {-640, -480, 307200, false}, {4096, 4096, 4096u * 4096u, true}, {4096, 4097, 4096u * 4097u, false},
               {1, 1, 1, true}, {std::int64_t{1} << 32, std::int64_t{1} << 32, 0, false}};
  for (const auto& c : cases) {
    Bytes px(c.bytes, 255);
    auto r = Decode(px, c.w, c.h);
    ASSERT_FALSE(r);
    if (c.sizeOk) {
      EXPECT_TRUE(Is(r.error(), ErrNoCode)) << c.w << "x" << c.h;
      EXPECT_EQ(r.error().message(), "no QR code found");
    } else {
      EXPECT_TRUE(Is(r.error(), ErrBadImageSize)) << c.w << "x" << c.h;
      EXPECT_EQ(r.error().message(), "bad image size");
    }
  }
  Bytes noise(640 * 480);
  // A fixed multiplicative pattern, so the noise is the same on every run.
  for (std::size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<std::uint8_t>((k * 2654435761u) >> 13);
  EXPECT_TRUE(Is(Decode(noise, 640, 480).error(), ErrNoCode));
}

TEST(Decode, ReadsOurOwnCodesAlsoTurned) {
  // The text with é also shows that the single byte e9 in the symbol comes back as the UTF-8 pair
  // c3 a9.
  for (std::string text : {kSecretKeyText, std::string("0123456789012"), std::string("caf\xc3\xa9 & tea"),
                           std::string("elvarin-pair:v1:ABCDEFGHJKMNPQRSTVWXYZ0123456789abcdefghijkmnopqrstuvwxyz")}) {
    auto m = internal::EncodeMatrix(text);
    ASSERT_TRUE(m) << text;
    int side = 0;
    Bytes px = rasterise(*m, 4, side);
    for (int turn = 0; turn < 4; ++turn) {
      auto got = Decode(px, side, side);
      ASSERT_TRUE(got) << text << " turned " << turn * 90 << ": " << got.error().message();
      EXPECT_EQ(*got, text);
      px = rotate90(px, side);
    }
  }
}

// Frames made by the qrencode program, turned and with noise by ImageMagick, read as camera frames.
TEST(Decode, ReadsCodesMadeByQrencode) {
  ASSERT_TRUE(haveTool("/usr/bin/qrencode") && haveTool("/usr/bin/convert")) << "scripts/setup installs qrencode and ImageMagick";
  TempDir dir;
  const std::string png = (dir / "code.png").string();
  const std::string frame = (dir / "frame.gray").string();
  struct Case {
    std::string text;
    std::string qrencodeArgs;
  } cases[] = {{kSecretKeyText, "-l M"}, {"https://example.com/invite#Zm9vYmFy", "-l Q"}, {"31415926535", "-l L"}};
  const char* transforms[] = {
      "",
      "-rotate 90",
      "-rotate 180",
      "-background white -rotate 12",
      "-attenuate 0.6 +noise Gaussian",
      "-blur 0x1 -level 15%,85%",
  };
  for (const auto& c : cases) {
    int rc = 0;
    run("/usr/bin/qrencode -s 5 -m 4 " + c.qrencodeArgs + " -o '" + png + "' '" + c.text + "'", &rc);
    ASSERT_EQ(rc, 0);
    for (const char* t : transforms) {
      // -extent comes after the transform because a rotation changes the canvas size; it centres
      // the result on 640 x 480. With 8-bit grey output that is one byte a pixel, as Decode
      // expects.
      run(std::string("/usr/bin/convert '") + png + "' -colorspace Gray " + t +
              " -background white -gravity center -extent 640x480 -depth 8 'gray:" + frame + "'",
          &rc);
      ASSERT_EQ(rc, 0) << t;
      std::string bytes = elvarin::testing::ReadFile(frame);
      ASSERT_EQ(bytes.size(), 640u * 480u) << t;
      auto got = Decode(AsBytes(bytes), 640, 480);
      ASSERT_TRUE(got) << c.text << " with " << t << ": " << got.error().message();
      EXPECT_EQ(*got, c.text) << t;
    }
  }
}

// Our encoder's symbols, drawn as an image, are read by zbarimg.
TEST(Encode, ZbarimgReadsOurCodes) {
  ASSERT_TRUE(haveTool("/usr/bin/zbarimg")) << "scripts/setup installs zbar-tools";
  TempDir dir;
  for (std::string text : {kSecretKeyText, std::string("8675309"), std::string("Hello, Elvarin: pair me!"),
                           std::string(300, 'Z')}) {
    auto m = internal::EncodeMatrix(text);
    ASSERT_TRUE(m);
    int side = 0;
    Bytes px = rasterise(*m, 4, side);
    const std::string pgm = (dir / "code.pgm").string();
    {
      // The inner scope closes the file, so its contents are flushed before zbarimg opens it.
      std::ofstream f(pgm, std::ios::binary);
      f << "P5\n" << side << " " << side << "\n255\n";
      f.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
    }
    int rc = 0;
    // Disabling everything and then enabling QR codes depends on the order of the two options.
    // With --raw the output is the text plus a line feed.
    std::string out = run("/usr/bin/zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + pgm + "'", &rc);
    ASSERT_EQ(rc, 0) << text;
    EXPECT_EQ(out, text + "\n");
  }
}

}  // namespace
}  // namespace elvarin::qr
