// The AMQP 0-9-1 wire layer: frames, method arguments, field tables, the content-header
// property section and the JSON text into which a message's properties are folded.
//
// Pure code: no sockets, no state between frames. The connection owns its buffers and hands
// whole byte ranges in; everything written goes into a caller's std::string, so frames that
// belong together can be appended to one buffer and leave in one write.
//
//   auto d = decodeFrame(buf, frameMax);          // need / frame / error
//   rd r(args); auto q = r.shortstr(); bool noWait = r.bit();
//   wr w; w.shortInt(0); w.shortstr(name); appendFrame(out, frameMethod, ch, method(50, 11, w.bytes()));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravo::amqp {

inline constexpr std::uint8_t frameMethod = 1;
inline constexpr std::uint8_t frameHeader = 2;
inline constexpr std::uint8_t frameBody = 3;
inline constexpr std::uint8_t frameHeartbeat = 8;
inline constexpr std::uint8_t frameEnd = 206;
inline constexpr std::int64_t defFrameMax = 131072;

inline constexpr std::uint16_t clsConnection = 10, clsChannel = 20, clsExchange = 40, clsQueue = 50,
                               clsBasic = 60, clsConfirm = 85, clsTx = 90;

inline constexpr std::uint16_t mConnStart = 10, mConnStartOk = 11, mConnSecure = 20, mConnSecureOk = 21,
                               mConnTune = 30, mConnTuneOk = 31, mConnOpen = 40, mConnOpenOk = 41,
                               mConnClose = 50, mConnCloseOk = 51;
inline constexpr std::uint16_t mChanOpen = 10, mChanOpenOk = 11, mChanFlow = 20, mChanFlowOk = 21,
                               mChanClose = 40, mChanCloseOk = 41;
inline constexpr std::uint16_t mExchDeclare = 10, mExchDeclareOk = 11, mExchDelete = 20, mExchDeleteOk = 21;
inline constexpr std::uint16_t mQueueDeclare = 10, mQueueDeclareOk = 11, mQueueBind = 20, mQueueBindOk = 21,
                               mQueuePurge = 30, mQueuePurgeOk = 31, mQueueDelete = 40, mQueueDeleteOk = 41,
                               mQueueUnbind = 50, mQueueUnbindOk = 51;
inline constexpr std::uint16_t mBasicQos = 10, mBasicQosOk = 11, mBasicConsume = 20, mBasicConsumeOk = 21,
                               mBasicCancel = 30, mBasicCancelOk = 31, mBasicPublish = 40, mBasicReturn = 50,
                               mBasicDeliver = 60, mBasicGet = 70, mBasicGetOk = 71, mBasicGetEmpty = 72,
                               mBasicAck = 80, mBasicReject = 90, mBasicRecover = 110, mBasicRecoverOk = 111,
                               mBasicNack = 120;
inline constexpr std::uint16_t mConfirmSelect = 10, mConfirmSelectOk = 11;
inline constexpr std::uint16_t mTxSelect = 10;

inline constexpr std::uint16_t noRoute = 312, accessRefused = 403, notFound = 404, resourceLocked = 405,
                               preconditionFailed = 406, commandInvalid = 503, unexpectedFrame = 505,
                               resourceError = 506, notAllowed = 530, notImplemented = 540;

// ---------------------------------------------------------------------------------------
// Frames

struct frame {
  std::uint8_t typ = 0;
  std::uint16_t channel = 0;
  std::string_view payload;  // points into the buffer handed to decodeFrame
};

// The outcome of looking for one frame at the start of a buffer: a whole frame (and how many
// bytes it took), a need for more bytes, or a fatal framing error.
struct decoded {
  enum kind { need, ok, bad } k = need;
  frame f;
  std::size_t used = 0;
  std::string err;  // "frame size %d exceeds max %d", "bad frame terminator 0x%x"
};

// frameMax is the largest payload accepted; 0 or less means no limit. The size check comes
// before the payload is awaited, so an oversized head fails at once.
decoded decodeFrame(std::string_view buf, std::int64_t frameMax);

// Appends head, payload and end octet.
void appendFrame(std::string& out, std::uint8_t typ, std::uint16_t channel, std::string_view payload);

// A method payload: class id, method id, arguments.
std::string method(std::uint16_t cls, std::uint16_t meth, std::string_view args);

struct methodView {
  std::uint16_t cls = 0;
  std::uint16_t meth = 0;
  std::string_view args;
};
// A payload shorter than 4 bytes yields class 0, method 0 and no arguments.
methodView parseMethod(std::string_view payload);

// ---------------------------------------------------------------------------------------
// Field values

struct fieldValue;
using fieldTable = std::map<std::string, fieldValue>;
using fieldList = std::vector<fieldValue>;

struct timestampValue {  // "T": seconds since 1970, shown in the server's local zone
  std::int64_t secs = 0;
  bool operator==(const timestampValue&) const = default;
};
struct bytesValue {  // "x": a byte string
  std::string b;
  bool operator==(const bytesValue&) const = default;
};

struct fieldValue {
  using variant = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                               std::int32_t, std::uint32_t, std::int64_t, double, timestampValue, std::string,
                               bytesValue, fieldList, fieldTable>;
  variant v;

  fieldValue() = default;
  template <typename T>
  fieldValue(T x) : v(std::move(x)) {}  // NOLINT: values convert freely, as in a table literal
  fieldValue(const char* s) : v(std::string(s)) {}
  bool operator==(const fieldValue& o) const { return v == o.v; }
};

// ---------------------------------------------------------------------------------------
// Argument reader and writer

// Reads method arguments. The first error sticks: every later read returns a zero value.
class rd {
 public:
  explicit rd(std::string_view b) : b_(b) {}

  std::uint8_t octet();
  std::uint16_t shortInt();
  std::uint32_t longInt();
  std::uint64_t longlong();
  bool bit();
  std::string shortstr();
  std::string longstr();
  fieldTable table();
  fieldValue value();
  // True when n more bytes remain; sets the end-of-input error otherwise.
  bool need(std::size_t n);
  // Bytes not read yet.
  std::string_view rest() const { return b_.substr(i_); }

  const std::optional<std::string>& err() const { return err_; }

 private:
  fieldTable tableAt(int depth);
  fieldValue valueAt(int depth);
  void fail(std::string e) {
    if (!err_) err_ = std::move(e);
  }
  std::string_view b_;
  std::size_t i_ = 0;
  std::optional<std::string> err_;
  std::uint8_t bacc_ = 0;
  int bn_ = 0;
};

// Writes method arguments into a growable buffer; it has no failure of its own.
class wr {
 public:
  void octet(std::uint8_t v);
  void shortInt(std::uint16_t v);
  void longInt(std::uint32_t v);
  void longlong(std::uint64_t v);
  void bit(bool v);
  // Longer strings are cut to their first 255 bytes.
  void shortstr(std::string_view s);
  void longstr(std::string_view s);
  void table(const fieldTable& t);
  void value(const fieldValue& v);
  // Finishes pending bits and hands the buffer over.
  std::string bytes();

 private:
  void flushBits();
  std::string buf_;
  std::uint8_t bacc_ = 0;
  int bn_ = 0;
};

// Largest nesting of tables and lists a reader follows; deeper input is refused rather than
// risking the reader's stack.
inline constexpr int maxFieldDepth = 64;

// ---------------------------------------------------------------------------------------
// Content properties

inline constexpr std::uint16_t pfContentType = 0x8000, pfContentEncoding = 0x4000, pfHeaders = 0x2000,
                               pfDeliveryMode = 0x1000, pfPriority = 0x0800, pfCorrelationID = 0x0400,
                               pfReplyTo = 0x0200, pfExpiration = 0x0100, pfMessageID = 0x0080,
                               pfTimestamp = 0x0040, pfType = 0x0020, pfUserID = 0x0010, pfAppID = 0x0008,
                               pfClusterID = 0x0004;

struct props {
  std::string ContentType;
  std::string ContentEncoding;
  fieldTable Headers;
  std::uint8_t DeliveryMode = 0;
  std::uint8_t Priority = 0;
  std::string CorrelationID;
  std::string ReplyTo;
  std::string Expiration;
  std::string MessageID;
  std::string Type;
  std::string UserID;
  std::string AppID;
  std::uint64_t Timestamp = 0;

  bool empty() const;
  // The property section: flags word, then the present fields in flag order.
  std::string write() const;
  // The JSON form, or the empty text when every field is empty (or it cannot be encoded).
  std::string toJSON() const;
  bool operator==(const props&) const = default;
};

// Reads a property section (flags word and the present fields); shorter than 2 bytes yields
// empty properties.
props parseProps(std::string_view section);
// Reads a stored JSON text back; anything unusable yields empty fields, never an error.
props propsFromJSON(std::string_view text);

// Content-header payload: class 60, weight 0, body size, property section.
std::string contentHeader(std::uint64_t bodySize, std::string_view propSection);

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUTF8(std::string_view s);

// RFC 3339 text of a point in time in the server's local zone ("2024-05-01T12:00:00+02:00").
std::string rfc3339Local(std::int64_t secs);

}  // namespace ravo::amqp
