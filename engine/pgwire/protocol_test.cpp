/*
 * Checks the decoder and encoder against bytes put together by hand. Small helpers build
 * length-prefixed packets, and most tests run them through tables of input and expected outcome,
 * with the limits and the values just beyond them side by side. The encoder tests compare whole
 * output strings, so a change in any field, length or order shows up.
 */
#include "engine/pgwire/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ravo::pgwire {
namespace {

using namespace std::string_literals;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The length word counts itself, hence the 4: a body of just a request code gives a packet of
// length 8.
std::string startup(const std::string& body) { return be32(static_cast<std::uint32_t>(body.size() + 4)) + body; }
// As for startup packets, but the type byte stands in front and is not counted.
std::string message(char type, const std::string& body) {
  return std::string(1, type) + be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

TEST(SplitStartupPacket, FramesLengthPrefixedPackets) {
  struct Case {
    std::string buf;
    Frame::Status status;
    std::size_t consumed;
  };
  // consumed stays 0 unless the packet is whole, and bytes after it are left alone: with "extra"
  // behind an SSL request, still only 8 are taken.
  const Case cases[] = {
      {"", Frame::Status::NeedMore, 0},
      {"\0\0\0"s, Frame::Status::NeedMore, 0},
      {be32(8), Frame::Status::NeedMore, 0},
      {startup(be32(kSslRequestCode)), Frame::Status::Ok, 8},
      {startup(be32(kSslRequestCode)) + "extra", Frame::Status::Ok, 8},
      {be32(7) + "abc", Frame::Status::Bad, 0},   // shorter than the code word
      {be32(0) + "abcd", Frame::Status::Bad, 0},
      {be32(10001), Frame::Status::Bad, 0},        // oversized: refused before it arrives
      {be32(0xffffffff), Frame::Status::Bad, 0},
  };
  for (const auto& c : cases) {
    Frame f = SplitStartupPacket(c.buf);
    EXPECT_EQ(f.status, c.status) << testing::PrintToString(c.buf);
    EXPECT_EQ(f.consumed, c.consumed);
  }
}

TEST(ParseStartupPacket, KnowsEveryStartupKind) {
  auto ssl = ParseStartupPacket(be32(kSslRequestCode));
  ASSERT_TRUE(ssl);
  EXPECT_TRUE(std::holds_alternative<SslRequest>(*ssl));
  auto gss = ParseStartupPacket(be32(kGssEncRequestCode));
  ASSERT_TRUE(gss);
  EXPECT_TRUE(std::holds_alternative<GssEncRequest>(*gss));
  auto cancel = ParseStartupPacket(be32(kCancelRequestCode) + be32(7) + be32(9));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<CancelRequest>(*cancel).pid, 7u);
  EXPECT_EQ(std::get<CancelRequest>(*cancel).secret, 9u);

  // The three NULs at the end are the end of the name application_name, its empty value, and the
  // terminator of the list.
  auto m = ParseStartupPacket(be32(196608) + "user\0ravo\0database\0db1\0application_name\0\0\0"s);
  ASSERT_TRUE(m) << m.error().message();
  auto& sm = std::get<StartupMessage>(*m);
  EXPECT_EQ(sm.major, 3);
  EXPECT_EQ(sm.minor, 0);
  EXPECT_EQ(sm.Param("user"), "ravo");
  EXPECT_EQ(sm.Param("database"), "db1");
  // The value is empty, so Param could not tell this parameter from an absent one.
  EXPECT_TRUE(sm.Has("application_name"));
  EXPECT_FALSE(sm.Has("options"));

  // An old version with no parameters still parses; the parser reports the version and does not
  // judge it.
  auto v2 = ParseStartupPacket(be32(0x00020000) + "\0"s);
  ASSERT_TRUE(v2);
  EXPECT_EQ(std::get<StartupMessage>(*v2).major, 2);
}

TEST(ParseStartupPacket, RefusesBrokenLayouts) {
  const std::string cases[] = {
      "",
      "\0\0"s,
      be32(kSslRequestCode) + "x",                 // request with a tail
      be32(kCancelRequestCode) + be32(1),          // short cancel
      be32(196608),                                // no terminator at all
      be32(196608) + "user\0ravo\0"s,              // missing final NUL
      be32(196608) + "user\0ravo"s,                // value not terminated
      be32(196608) + "user\0"s,                    // name without value
      be32(196608) + "user\0ravo\0\0junk"s,        // bytes after the terminator
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseStartupPacket(c)) << testing::PrintToString(c);
}

TEST(SplitMessage, BoundsAndFraming) {
  struct Case {
    std::string buf;
    std::size_t max;
    Frame::Status status;
    char type;
    std::string body;
  };
  // The length word is the body plus 4, so with a limit of 100 the value 104 is still allowed and
  // merely waits for its body, while 105 is refused at once. "select\0" makes a message of 12
  // bytes, which the cut to 8 leaves incomplete.
  const Case cases[] = {
      {"", 100, Frame::Status::NeedMore, 0, ""},
      {"Q\0\0\0"s, 100, Frame::Status::NeedMore, 0, ""},
      {message('X', ""), 100, Frame::Status::Ok, 'X', ""},
      {message('Q', "select\0"s) + "Q", 100, Frame::Status::Ok, 'Q', "select\0"s},
      {message('Q', "select\0"s).substr(0, 8), 100, Frame::Status::NeedMore, 0, ""},
      {"Q" + be32(3), 100, Frame::Status::Bad, 0, ""},           // length below its own size
      {"Q" + be32(105), 100, Frame::Status::Bad, 0, ""},         // one byte over the limit
      {"Q" + be32(104), 100, Frame::Status::NeedMore, 0, ""},    // exactly at the limit
      {"Q" + be32(0xffffffff), 1u << 26, Frame::Status::Bad, 0, ""},
  };
  for (const auto& c : cases) {
    Frame f = SplitMessage(c.buf, c.max);
    EXPECT_EQ(f.status, c.status) << testing::PrintToString(c.buf);
    if (f.status == Frame::Status::Ok) {
      EXPECT_EQ(f.type, c.type);
      EXPECT_EQ(std::string(f.body), c.body);
      // Type byte and length word make the 5. The "Q" after the whole message must not be counted.
      EXPECT_EQ(f.consumed, c.body.size() + 5);
    }
    if (f.status == Frame::Status::Bad) {
      // Only asks that there is a text, so the wording can change freely.
      EXPECT_FALSE(f.error.empty());
    }
  }
}

TEST(ParseQuery, NeedsExactlyOneTerminatedString) {
  // The s suffix matters: a plain literal would end at its first NUL and lose the terminator under
  // test.
  EXPECT_EQ(*ParseQuery("select 1\0"s), "select 1");
  EXPECT_EQ(*ParseQuery("\0"s), "");
  EXPECT_FALSE(ParseQuery(""));
  EXPECT_FALSE(ParseQuery("select 1"));
  EXPECT_FALSE(ParseQuery("select 1\0drop\0"s));
}

TEST(ParseSaslInitialResponse, Layouts) {
  auto ok = ParseSaslInitialResponse("SCRAM-SHA-256\0"s + be32(5) + "n,,ab");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mechanism, "SCRAM-SHA-256");
  EXPECT_EQ(ok->data, "n,,ab");
  // 0xffffffff is -1, meaning that no first message was sent.
  auto absent = ParseSaslInitialResponse("SCRAM-SHA-256\0"s + be32(0xffffffff));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->data, "");
  EXPECT_FALSE(ParseSaslInitialResponse("SCRAM-SHA-256"));
  // Five bytes follow, so a length of 6 claims one too many, and 4 in the next case leaves one
  // over. 0x80000000 is negative when read as signed, but is not the -1 that means absent.
  EXPECT_FALSE(ParseSaslInitialResponse("SCRAM-SHA-256\0"s + be32(6) + "n,,ab"));
  EXPECT_FALSE(ParseSaslInitialResponse("SCRAM-SHA-256\0"s + be32(4) + "n,,ab"));
  EXPECT_FALSE(ParseSaslInitialResponse("SCRAM-SHA-256\0"s + be32(0x80000000) + "n,,ab"));
  // After the NUL that ends the mechanism only two bytes remain, too few for a length word.
  EXPECT_FALSE(ParseSaslInitialResponse("SCRAM-SHA-256\0\0\0"s));
}

TEST(InvalidUtf8At, FindsTheFirstBadByte) {
  struct Case {
    std::string text;
    std::size_t at;
  };
  const auto npos = std::string::npos;
  const Case cases[] = {
      {"plain ascii", npos},
      {"caf\xc3\xa9", npos},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", npos},
      {"\xf4\x8f\xbf\xbf", npos},          // U+10FFFF
      {"ab\xff", 2},
      {"\xc0\xaf", 0},                     // overlong '/'
      {"\xe0\x80\xaf", 0},                 // overlong
      {"\xed\xa0\x80", 0},                 // surrogate
      {"\xf4\x90\x80\x80", 0},             // above U+10FFFF
      {"x\xc3", 1},                        // truncated
      {"x\xe2\x82", 1},
      {"\x80", 0},                         // lone continuation
      {"\xe2\x28\xa1", 0},
      // Past whole ASCII words: a bad byte, a good sequence, at each position in a word.
      {"0123456789abcdef\xff", 16},
      {"0123456789\xff" "abcdef", 10},
      {"0123456789abcdef\xc3\xa9 and more ascii text", npos},
      {"0123456789abcde\xc3\xa9", npos},
      {"0123456789abcdefg\xe2\x82", 17},
  };
  for (const auto& c : cases) EXPECT_EQ(InvalidUtf8At(c.text), c.at) << testing::PrintToString(c.text);
  // Past long runs of ASCII (a hex-coded body), a bad byte or a good sequence at every
  // position of the blocks the scan skips whole.
  for (std::size_t at = 0; at < 200; ++at) {
    // 200 bytes are three blocks of 64 and one word of 8, so where the block scan is built in, the
    // loop reaches every step of it. With the bad byte at 70, the first block is skipped, the
    // second stops the block scan, the word at 64 stops the word scan, and single steps arrive at
    // 70.
    std::string text(200, 'a');
    text[at] = '\xff';
    EXPECT_EQ(InvalidUtf8At(text), at);
    // Two bytes replace one, so the text is now 201 long and the scan must pick up its fast steps
    // again after the sequence.
    text.replace(at, 1, "\xc3\xa9");
    EXPECT_EQ(InvalidUtf8At(text), npos) << at;
    // Takes out both bytes and puts back the lead alone. It is then followed by an 'a', or at
    // position 199 by the end of the text; both must be reported at the lead byte.
    text.replace(at, 2, "\xc3");
    EXPECT_EQ(InvalidUtf8At(text), at) << "a lead byte without its continuation at " << at;
  }
}

TEST(MessageWriter, EncodesAnswersByteForByte) {
  std::string out;
  MessageWriter w(out);
  engine::StatementResult r;
  r.returnsRows = true;
  r.columns = {{"n", engine::TypeOid::Int8}, {"b", engine::TypeOid::Bytea}};
  // The null in the second column must come out as length -1 with no bytes.
  r.rows = {{"1", std::nullopt}};
  r.tag = "SELECT 1";
  w.Result(r);
  // The NUL inside the message has to arrive as '?', or the field would end early.
  w.ErrorResponse("ERROR", "42601", "bad\0thing"s);
  w.ReadyForQuery();
  // Lengths are spelled out as sums of their fields. In the T message each column takes 20 bytes:
  // name 2, table 4, column number 2, type 4, width 2, modifier 4, format 2; with the length word
  // and the count that makes 46. All messages share one buffer, so each length must be patched at
  // its own start.
  std::string want =
      "T"s + be32(4 + 2 + 2 * (2 + 4 + 2 + 4 + 2 + 4 + 2)) + "\0\x02"s +
      "n\0"s + be32(0) + "\0\0"s + be32(20) + "\0\x08"s + be32(0xffffffff) + "\0\0"s +
      "b\0"s + be32(0) + "\0\0"s + be32(17) + "\xff\xff"s + be32(0xffffffff) + "\0\0"s +
      "D"s + be32(4 + 2 + 4 + 1 + 4) + "\0\x02"s + be32(1) + "1" + be32(0xffffffff) +
      "C"s + be32(4 + 9) + "SELECT 1\0"s +
      "E"s + be32(4 + 7 + 7 + 7 + 11 + 1) + "SERROR\0VERROR\0C42601\0Mbad?thing\0\0"s +
      "Z"s + be32(5) + "I";
  EXPECT_EQ(out, want);
}

// A streamed row's bytea cells are hex-encoded into the message as it is written: the bytes
// on the wire are those of the same row written whole, with its cells already in text form.
TEST(MessageWriter, StreamedByteaCellsMatchTheirTextForm) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // The bytes and their text are both written out here, so the expected hex does not come from the
  // encoder under test.
  const Case cases[] = {
      {"empty", "", "\\x"},
      {"one NUL byte", "\0"s, "\\x00"},
      {"fifteen bytes (no full block)", std::string(15, '\xab'), "\\xababababababababababababababab"},
      {"a block and a tail, every nibble", "\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10\x00\x7f\x80"s,
       "\\x0123456789abcdeffedcba9876543210007f80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string textCell = "it's";
    // The cells are views, so textCell and c.bytes have to outlive the call. The plain and null
    // cells check that the bytea path leaves its neighbours alone.
    const std::vector<engine::OutCell> cells = {
        {std::string_view(textCell), false}, {std::nullopt, false}, {std::string_view(c.bytes), true}};
    std::string streamed;
    MessageWriter(streamed).DataRowCells(cells);
    std::string whole;
    MessageWriter(whole).DataRow({textCell, std::nullopt, c.text});
    // Equality covers the length words too: 19 bytes must be announced as 40, two for the prefix
    // and 38 digits.
    EXPECT_EQ(streamed, whole);
  }
}

}  // namespace
}  // namespace ravo::pgwire
