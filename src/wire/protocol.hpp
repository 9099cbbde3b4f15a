// The client wire protocol's pure parts: bearer tokens, envelope checks, the JSON frames of
// the subscribe protocol and the JSON bodies of the publish endpoint. No I/O here.
#pragma once

#include "base/result.hpp"
#include "broker/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravo::wire {

// Limits of one publish.
inline constexpr std::size_t kMaxBody = 65536;
inline constexpr std::size_t kMaxSubject = 1024;
inline constexpr std::size_t kMaxHeaders = 8192;
inline constexpr std::size_t kMaxIdemKey = 1024;
inline constexpr std::size_t kMaxHeaderKeys = 32;

inline constexpr std::string_view kUnauthorized = "a valid bearer token with access to this vhost is required";

// The bearer token: the "Authorization" header after "Bearer " (exact case) when the header
// is longer than the scheme word, else the "token" query parameter.
std::string bearerFrom(std::string_view authorization, std::string_view tokenParam);
// The token the Authorization header carries by that rule; nullopt when it carries none (the
// query parameter counts then).
std::optional<std::string_view> bearerFromHeader(std::string_view authorization);

// Validates the X-Murl-Headers text: empty, or a JSON object of at most 32 keys.
base::Result<void> checkHeaders(std::string_view h);

// "notfound" for a missing topic, vhost or subscription; "unavailable" for anything else.
std::string attachErrCode(const base::Error& err);

// 12 lowercase hex digits from 6 random bytes.
base::Result<std::string> newWorkerID();

// Response bodies: {"error":%q} (no newline) and a JSON value with a trailing newline.
std::string errBody(std::string_view msg);
std::string jsonBody(const boost::json::value& v);

// Server frames, keys sorted, "<", ">" and "&" escaped.
std::string helloFrame(std::int64_t cursor, std::int64_t epoch, std::string_view sub, std::string_view topic,
                       std::string_view vhost);
std::string msgFrame(const broker::Msg& m, int attempt);
// msgFrame written into out (cleared first), so a connection reuses one buffer for every
// delivery.
void msgFrameTo(std::string& out, const broker::Msg& m, int attempt);
std::string errorFrame(std::string_view code, std::string_view err);

// A frame the client sends. Keys match case-insensitively (an exact match first); unknown
// keys are ignored; a missing or null field is zero.
struct controlFrame {
  std::string T;
  std::int64_t N = 0;
  std::int64_t Seq = 0;
  std::int64_t Attempt = 0;
};
// nullopt when the text is not JSON, not an object, or a field has the wrong type or range.
std::optional<controlFrame> decodeControlFrame(std::string_view text);
// The general decoder behind it, through a JSON document; decodeControlFrame takes the plain
// form (lowercase keys, no space) without one and must answer as this does.
std::optional<controlFrame> decodeControlFrameJSON(std::string_view text);

}  // namespace ravo::wire
