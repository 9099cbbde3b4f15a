#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace ravo::base {
namespace {

TEST(Encoding, HexRoundTripAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  std::string out = "'\\x";
  HexAppend(out, std::string("\x7f\x80", 2));
  EXPECT_EQ(out, "'\\x7f80");
  EXPECT_EQ(HexDecode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  struct Case {
    const char* in;
    const char* err;
  } bad[] = {
      {"abc", "odd length hex string"},
      {"zz", "invalid hex byte \"z\" at offset 0"},
      {"0g", "invalid hex byte \"g\" at offset 1"},
      {"00x", "invalid hex byte \"x\" at offset 2"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// Bodies pass through the hex loops on every publish and delivery: every length (each of the
// wide loops, more than once, and the tail), both letter cases, and a bad digit anywhere, including bytes that
// only look like digits once a bit is flipped.
TEST(Encoding, HexEveryLengthAndEveryBadDigit) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::mt19937 rng(7);
  const std::string digits = "0123456789abcdefABCDEF";
  for (std::size_t n = 0; n <= 160; n += 2) {
    SCOPED_TRACE(n);
    std::string in;
    for (std::size_t i = 0; i < n; ++i) in += digits[rng() % digits.size()];
    std::string want;
    for (std::size_t i = 0; i < n; i += 2) want += static_cast<char>(nibble(in[i]) << 4 | nibble(in[i + 1]));
    std::string out(n / 2, '\0');
    ASSERT_TRUE(HexDecodeTo(in, out.data()));
    EXPECT_EQ(out, want);
    std::string lowered = in;
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    EXPECT_EQ(HexEncode(want), lowered);
    for (std::size_t at = 0; at < n; ++at) {
      for (char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\x10', '\x19', '\x80', '\xff', 'x'}) {
        std::string b = in;
        b[at] = bad;
        ASSERT_FALSE(HexDecodeTo(b, out.data())) << "digit " << at << " = " << static_cast<int>(bad);
        auto r = HexDecode(b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), Sprintf("invalid hex byte %q at offset %d", b.substr(at, 1), at));
      }
    }
  }
  std::string out(2, '\0');
  EXPECT_FALSE(HexDecodeTo("abc", out.data()));
}

TEST(Encoding, Base64Vectors) {
  // RFC 4648 section 10, plus bytes that differ between the two alphabets.
  struct Case {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\x00\x00", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.raw);
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.raw);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
}

TEST(Encoding, Base64Rejects) {
  struct Case {
    const char* in;
    bool url;
  } bad[] = {
      {"Zg", false},        // missing padding
      {"Zg=", false},       // half the padding
      {"Zg===", false},     // too much padding
      {"Z===", false},      // one symbol cannot carry a byte
      {"Zg==Zg==", false},  // data after padding
      {"Zm9v-_", false},    // URL alphabet in the standard form
      {"Zm9v+/", true},     // standard alphabet in the URL form
      {"Zg==", true},       // the URL form carries no padding
      {"Z", true},          // dangling symbol
      {"Zm 9v", false},     // spaces are not line breaks
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto r = c.url ? Base64URLDecode(c.in) : Base64Decode(c.in);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("illegal base64 data at input byte"), std::string::npos);
  }
}

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha256("", "").size(), 32u);
}

TEST(Crypto, RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = RandomBytes(32);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace ravo::base
