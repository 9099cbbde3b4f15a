// The PostgreSQL frontend/backend protocol, version 3.0, as pure functions over bytes: the
// decoder splits and parses what clients send, the encoder appends what the server answers.
// Nothing here touches a socket, so every byte path is unit-tested and fuzzed directly.
#pragma once

#include "base/result.hpp"
#include "engine/core/engine.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ravo::pgwire {

inline constexpr std::uint32_t kProtocolMajor = 3;
inline constexpr std::uint32_t kSslRequestCode = 80877103;     // 1234.5679
inline constexpr std::uint32_t kGssEncRequestCode = 80877104;  // 1234.5680
inline constexpr std::uint32_t kCancelRequestCode = 80877102;  // 1234.5678

// Startup packets carry no type byte; their length word counts itself. Anything longer than
// this is not a real client.
inline constexpr std::size_t kMaxStartupPacket = 10000;
// SASL messages during authentication.
inline constexpr std::size_t kMaxAuthMessage = 65536;
// Simple-query texts and every other message after authentication.
inline constexpr std::size_t kDefaultMaxMessage = 64u << 20;

// ---- Decoder -------------------------------------------------------------------------------

// The result of looking for one whole packet at the front of a buffer.
struct Frame {
  enum class Status { NeedMore, Ok, Bad };
  Status status = Status::NeedMore;
  char type = 0;              // message type byte (0 for startup packets)
  std::string_view body;      // payload after the length word (valid while the buffer is)
  std::size_t consumed = 0;   // bytes of the buffer the packet occupies
  std::string error;          // for Bad: what is wrong, said to the client
};

// Startup-phase packets: length word, then body.
Frame SplitStartupPacket(std::string_view buf);
// Regular messages: type byte, length word, then body of at most maxBody bytes.
Frame SplitMessage(std::string_view buf, std::size_t maxBody);

struct SslRequest {};
struct GssEncRequest {};
struct CancelRequest {
  std::uint32_t pid = 0;
  std::uint32_t secret = 0;
};
struct StartupMessage {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::vector<std::pair<std::string, std::string>> params;
  // The value of a parameter, or empty when absent.
  std::string Param(std::string_view name) const;
  bool Has(std::string_view name) const;
};
using StartupPacket = std::variant<SslRequest, GssEncRequest, CancelRequest, StartupMessage>;

// Parses a startup packet's body (after the length word).
base::Result<StartupPacket> ParseStartupPacket(std::string_view body);

// The text of a Query message: one NUL-terminated string filling the whole body.
base::Result<std::string_view> ParseQuery(std::string_view body);

// SASLInitialResponse: mechanism name, then the client's first message (absent is -1).
struct SaslInitialResponse {
  std::string mechanism;
  std::string data;
};
base::Result<SaslInitialResponse> ParseSaslInitialResponse(std::string_view body);

// The offset of the first byte that is not valid UTF-8, or npos when all of text is.
std::size_t InvalidUtf8At(std::string_view text);

// ---- Encoder -------------------------------------------------------------------------------

// Appends backend messages to a buffer; one buffer goes out in one write.
class MessageWriter {
 public:
  explicit MessageWriter(std::string& out) : out_(out) {}

  void AuthenticationOk();
  void AuthenticationSasl(const std::vector<std::string>& mechanisms);
  void AuthenticationSaslContinue(std::string_view data);
  void AuthenticationSaslFinal(std::string_view data);
  void ParameterStatus(std::string_view name, std::string_view value);
  void BackendKeyData(std::uint32_t pid, std::uint32_t secret);
  void NegotiateProtocolVersion(std::uint32_t newestMinor, const std::vector<std::string>& unrecognised);
  void ReadyForQuery(char status = 'I');
  void RowDescription(const std::vector<engine::Column>& columns);
  void DataRow(const engine::Row& row);
  // A row of a streamed answer: bytea cells are hex-encoded here, into the message itself.
  void DataRowCells(std::span<const engine::OutCell> cells);
  void CommandComplete(std::string_view tag);
  void EmptyQueryResponse();
  // severity is "ERROR" or "FATAL"; written both as the localised and the fixed field.
  void ErrorResponse(std::string_view severity, std::string_view sqlstate, std::string_view message);
  void NotificationResponse(std::uint32_t pid, std::string_view channel, std::string_view payload);

  // A statement's whole answer: RowDescription and DataRows when it returns rows, then
  // CommandComplete.
  void Result(const engine::StatementResult& r);

 private:
  std::size_t begin(char type);
  void end(std::size_t start);
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void i16(std::int16_t v);
  void i32(std::int32_t v);
  void cstr(std::string_view s);

  std::string& out_;
};

}  // namespace ravo::pgwire
