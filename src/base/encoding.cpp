#include "base/encoding.hpp"

#include "base/format.hpp"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define RAVO_HEX_AVX2 1
#endif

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

#if defined(RAVO_HEX_AVX2)
// The wide loops, 32 bytes at a time, where the processor has AVX2 (checked once, at run
// time: the build targets processors without it). Each does the whole blocks it can and
// says how many bytes of input it took; the narrower loops do the rest.
bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

__attribute__((target("avx2"))) std::size_t HexEncodeAvx2(std::string_view bytes, char* out) {
  // Each nibble picks its digit from a table (per 128-bit lane, as the shuffle works); the
  // high and low digits interleave within lanes, then the lanes are put back in order.
  const __m256i table = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e',
                                         'f', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd',
                                         'e', 'f');
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  std::size_t i = 0;
  for (; i + 32 <= bytes.size(); i += 32, out += 64) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data() + i));
    __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low4));
    __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(v, low4));
    __m256i a = _mm256_unpacklo_epi8(hi, lo);  // bytes 0-7 | 16-23
    __m256i b = _mm256_unpackhi_epi8(hi, lo);  // bytes 8-15 | 24-31
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(a, b, 0x31));
  }
  return i;
}

// Digits taken: a multiple of 32, or npos at a bad digit.
__attribute__((target("avx2"))) std::size_t HexDecodeAvx2(std::string_view text, char* out) {
  const __m256i c0 = _mm256_set1_epi8('0' - 1), c9 = _mm256_set1_epi8('9' + 1);
  const __m256i ca = _mm256_set1_epi8('a' - 1), cf = _mm256_set1_epi8('f' + 1);
  const __m256i lower = _mm256_set1_epi8(0x20);
  const __m256i digitBase = _mm256_set1_epi8('0'), letterBase = _mm256_set1_epi8('a' - 10);
  // Each pair (high digit first) becomes high * 16 + low in its 16-bit lane.
  const __m256i weights = _mm256_set1_epi16(0x0110);
  std::size_t i = 0;
  for (; i + 32 <= text.size(); i += 32, out += 16) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
    __m256i l = _mm256_or_si256(v, lower);
    __m256i isDigit = _mm256_and_si256(_mm256_cmpgt_epi8(v, c0), _mm256_cmpgt_epi8(c9, v));
    __m256i isLetter = _mm256_and_si256(_mm256_cmpgt_epi8(l, ca), _mm256_cmpgt_epi8(cf, l));
    if (_mm256_movemask_epi8(_mm256_or_si256(isDigit, isLetter)) != -1) return std::string_view::npos;
    __m256i nib = _mm256_blendv_epi8(_mm256_sub_epi8(l, letterBase), _mm256_sub_epi8(v, digitBase), isDigit);
    __m256i pairs = _mm256_maddubs_epi16(nib, weights);
    // Packing works per lane: the eight bytes of each lane sit in its low half.
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  }
  return i;
}
#endif

}  // namespace

// Bodies of up to 64 KiB pass through here on every publish and delivery, so both
// directions write into a presized buffer instead of appending a character at a time.
std::string HexEncode(std::string_view bytes) {
  std::string out;
  HexAppend(out, bytes);
  return out;
}

void HexEncodeTo(std::string_view bytes, char* out) {
  std::size_t i = 0;
#if defined(RAVO_HEX_AVX2)
  if (bytes.size() >= 32 && HaveAvx2()) {
    i = HexEncodeAvx2(bytes, out);
    out += 2 * i;
  }
#endif
#if defined(__SSE2__)
  // 16 bytes to 32 digits at a time: split into nibbles, turn each into its digit ('0' + n,
  // plus the gap to 'a' past 9) and interleave high and low.
  const __m128i low4 = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0'), gap = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i n) { return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), gap)); };
  for (; i + 16 <= bytes.size(); i += 16, out += 32) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low4));
    __m128i lo = digits(_mm_and_si128(v, low4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(hi, lo));
  }
#endif
  for (; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    *out++ = kHexDigits[c >> 4];
    *out++ = kHexDigits[c & 15];
  }
}

bool HexDecodeTo(std::string_view text, char* out) {
  if (text.size() % 2 != 0) return false;
  std::size_t i = 0;
#if defined(RAVO_HEX_AVX2)
  if (text.size() >= 32 && HaveAvx2()) {
    i = HexDecodeAvx2(text, out);
    if (i == std::string_view::npos) return false;
    out += i / 2;
  }
#endif
#if defined(__SSE2__)
  // 16 digits to 8 bytes at a time. A digit is '0'..'9' as it stands, or 'a'..'f' once
  // lowered (only 'A'..'F' and 'a'..'f' lower into that range).
  const __m128i c0 = _mm_set1_epi8('0' - 1), c9 = _mm_set1_epi8('9' + 1);
  const __m128i ca = _mm_set1_epi8('a' - 1), cf = _mm_set1_epi8('f' + 1);
  const __m128i lower = _mm_set1_epi8(0x20), low8 = _mm_set1_epi16(0x00ff);
  const __m128i digitBase = _mm_set1_epi8('0'), letterBase = _mm_set1_epi8('a' - 10);
  for (; i + 16 <= text.size(); i += 16, out += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i l = _mm_or_si128(v, lower);
    __m128i isDigit = _mm_and_si128(_mm_cmpgt_epi8(v, c0), _mm_cmpgt_epi8(c9, v));
    __m128i isLetter = _mm_and_si128(_mm_cmpgt_epi8(l, ca), _mm_cmpgt_epi8(cf, l));
    if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xffff) return false;
    __m128i nib = _mm_or_si128(_mm_and_si128(isDigit, _mm_sub_epi8(v, digitBase)),
                               _mm_andnot_si128(isDigit, _mm_sub_epi8(l, letterBase)));
    // Each 16-bit lane holds a pair: the high digit in its low byte, the low digit above it.
    __m128i bytes = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nib, low8), 4), _mm_srli_epi16(nib, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
  }
#endif
  for (; i < text.size(); i += 2) {
    int hi = kHexTable[static_cast<unsigned char>(text[i])];
    int lo = kHexTable[static_cast<unsigned char>(text[i + 1])];
    if ((hi | lo) < 0) return false;
    *out++ = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

void HexAppend(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  HexEncodeTo(bytes, out.data() + at);
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  if (HexDecodeTo(text, out.data())) return Value(std::move(out));
  // Bad input: find the first bad byte to name it.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    if (kHexTable[static_cast<unsigned char>(text[i])] < 0) {
      return Errorf("invalid hex byte %q at offset %d", text.substr(i, 1), i);
    }
    if (kHexTable[static_cast<unsigned char>(text[i + 1])] < 0) {
      return Errorf("invalid hex byte %q at offset %d", text.substr(i + 1, 1), i + 1);
    }
  }
  if (hexValue(text.back()) < 0) {
    return Errorf("invalid hex byte %q at offset %d", text.substr(text.size() - 1), text.size() - 1);
  }
  return Error("odd length hex string");
}

std::string Base64Encode(std::string_view bytes) { return encode64(bytes, kStdAlphabet, true); }
Result<std::string> Base64Decode(std::string_view text) { return decode64(text, kStdTable, true); }
std::string Base64URLEncode(std::string_view bytes) { return encode64(bytes, kURLAlphabet, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode64(text, kURLTable, false); }

}  // namespace ravo::base
