// Text encodings of byte strings: hexadecimal and Base64.
//
// Byte strings are std::string (any bytes, including NUL). Encoders never fail; decoders
// return an Error naming the first bad input byte, so a caller can wrap it ("session
// secret: %w") and show it to an operator.
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace ravo::base {

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view bytes);
// Appends the hexadecimal of bytes to out (one resize, no temporary).
void HexAppend(std::string& out, std::string_view bytes);
// Accepts upper- and lower-case digits; fails on an odd length or a non-hex character.
Result<std::string> HexDecode(std::string_view text);
// The loops behind them, for callers that own the buffer: HexEncodeTo writes 2 × size
// digits to out; HexDecodeTo writes size / 2 bytes and answers false (out then holds
// garbage) on an odd length or any non-hex character. Message bodies pass through both on
// every publish and delivery.
void HexEncodeTo(std::string_view bytes, char* out);
bool HexDecodeTo(std::string_view text, char* out);

// Standard Base64 (RFC 4648 alphabet "+/") with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Requires correct padding; line breaks (\r, \n) are skipped, anything else outside the
// alphabet fails.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe Base64 (alphabet "-_") without padding.
std::string Base64URLEncode(std::string_view bytes);
// Rejects "=" (this form carries no padding) and characters outside the URL alphabet;
// line breaks are skipped.
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace ravo::base
