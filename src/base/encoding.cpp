#include "base/encoding.hpp"

#include "base/format.hpp"

#include <array>
#include <cstdint>

namespace ravo::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable makeHexTable() {
  DecodeTable t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(hexValue(static_cast<char>(c)));
  return t;
}

constexpr DecodeTable kHexTable = makeHexTable();

constexpr DecodeTable makeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = makeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = makeTable(kURLAlphabet);

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

Error corrupt(std::size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

// Decodes quanta of four symbols. With padding, the input must end on a quantum boundary and
// only the last quantum may carry one or two "="; without padding, a final quantum of two or
// three symbols stands for one or two bytes.
Result<std::string> decode64(std::string_view in, const DecodeTable& table, bool padded) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  std::uint32_t quantum[4];
  int n = 0;
  std::size_t i = 0;
  auto skipBreaks = [&] {
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
  };
  for (;;) {
    skipBreaks();
    if (i == in.size()) break;
    std::size_t at = i;
    unsigned char c = static_cast<unsigned char>(in[i++]);
    if (c == '=') {
      // Padding: legal only as the third or fourth symbol of the final quantum.
      if (!padded || n < 2) return corrupt(at);
      if (n == 2) {
        skipBreaks();
        if (i == in.size() || in[i] != '=') return corrupt(i == in.size() ? at : i);
        ++i;
      }
      skipBreaks();
      if (i != in.size()) return corrupt(i);
      std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | (n == 3 ? quantum[2] << 6 : 0);
      out += static_cast<char>(v >> 16 & 0xff);
      if (n == 3) out += static_cast<char>(v >> 8 & 0xff);
      return Value(std::move(out));
    }
    int d = table[c];
    if (d < 0) return corrupt(at);
    quantum[n++] = static_cast<std::uint32_t>(d);
    if (n == 4) {
      std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      out += static_cast<char>(v >> 16 & 0xff);
      out += static_cast<char>(v >> 8 & 0xff);
      out += static_cast<char>(v & 0xff);
      n = 0;
    }
  }
  if (n == 0) return Value(std::move(out));
  if (padded || n == 1) return corrupt(in.size());
  std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | (n == 3 ? quantum[2] << 6 : 0);
  out += static_cast<char>(v >> 16 & 0xff);
  if (n == 3) out += static_cast<char>(v >> 8 & 0xff);
  return Value(std::move(out));
}

}  // namespace

// Bodies of up to 64 KiB pass through here on every publish and delivery, so both
// directions write into a presized buffer instead of appending a character at a time.
std::string HexEncode(std::string_view bytes) {
  std::string out;
  HexAppend(out, bytes);
  return out;
}

void HexAppend(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (unsigned char c : bytes) {
    *p++ = kHexDigits[c >> 4];
    *p++ = kHexDigits[c & 15];
  }
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = kHexTable[static_cast<unsigned char>(text[i])];
    int lo = kHexTable[static_cast<unsigned char>(text[i + 1])];
    if (hi < 0) return Errorf("invalid hex byte %q at offset %d", text.substr(i, 1), i);
    if (lo < 0) return Errorf("invalid hex byte %q at offset %d", text.substr(i + 1, 1), i + 1);
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    if (hexValue(text.back()) < 0) {
      return Errorf("invalid hex byte %q at offset %d", text.substr(text.size() - 1), text.size() - 1);
    }
    return Error("odd length hex string");
  }
  return Value(std::move(out));
}

std::string Base64Encode(std::string_view bytes) { return encode64(bytes, kStdAlphabet, true); }
Result<std::string> Base64Decode(std::string_view text) { return decode64(text, kStdTable, true); }
std::string Base64URLEncode(std::string_view bytes) { return encode64(bytes, kURLAlphabet, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode64(text, kURLTable, false); }

}  // namespace ravo::base
