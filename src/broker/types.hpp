// Records, tunables and worker types of the broker core, apart from the Broker and Session
// classes (broker/broker.hpp) so that the delivery logic builds without the registry.
#pragma once

#include "base/async.hpp"
#include "base/ctx.hpp"
#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/result.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ravo::broker {

namespace asio = boost::asio;
using base::Clock;

// ---------------------------------------------------------------------------------------
// Records

// One message. On the way in Seq and TS are ignored; the engine assigns Seq and the topic
// writer sets TS (milliseconds since the Unix epoch) for a whole batch at once.
struct Msg {
  std::int64_t Seq = 0;
  std::int64_t TS = 0;
  std::string Subject;
  std::string Headers;  // text of a JSON object, or empty; carried without parsing
  std::string Body;     // at most MaxBody bytes
  std::string IdemKey;  // stored and forwarded; no meaning inside the broker
};

// Where a published message landed: its feed sequence number and the table's sync epoch.
struct PubResult {
  std::int64_t Seq = 0;
  std::int64_t Epoch = 0;
};

// A plain copy of the process-wide counters.
struct Stats {
  std::int64_t Published = 0;
  std::int64_t Delivered = 0;
  std::int64_t Acked = 0;
  std::int64_t Redelivered = 0;
  std::int64_t GapSkipped = 0;
};

// Ready and in-flight message counts summed over the live sessions.
struct QueueStats {
  std::int64_t Ready = 0;
  std::int64_t InFlight = 0;
};

// Diagnostic record of one live session (see Session::Info for the meaning of each field).
struct SessionInfo {
  std::string Vhost;
  std::string Topic;
  std::string Name;
  std::int64_t Cursor = 0;
  std::int64_t Lag = 0;
  int InFlight = 0;
  int Backoff = 0;
  int Workers = 0;
  bool Gapped = false;
  int Pending = 0;
  std::int64_t PendingBytes = 0;
  std::int64_t InFlightBytes = 0;
  std::int64_t BackoffBytes = 0;
  int AckedRanges = 0;
  int StateBytes = 0;
  std::int64_t LeaseMarginMS = 0;
  std::int64_t LastFlushMS = 0;
  std::int64_t SinceCASMS = 0;
  std::int64_t StallLease = 0;
};

// JSON forms, with the keys the wire protocol and the console answer with:
// {"seq","epoch"}, {"published","delivered","acked","redelivered","gap_skipped"},
// {"ready","in_flight"} and the SessionInfo keys ("vhost" ... "stall_lease") in field order.
boost::json::object ToJSON(const PubResult& r);
boost::json::object ToJSON(const Stats& s);
boost::json::object ToJSON(const QueueStats& q);
boost::json::object ToJSON(const SessionInfo& i);

// Five process-wide counters that only grow. Each is read atomically on its own; a Snapshot
// is not one consistent cut.
class Counters {
 public:
  std::atomic<std::int64_t> Published{0};    // messages landed by writers (dead-letter copies too)
  std::atomic<std::int64_t> Delivered{0};    // successful sends, first deliveries and redeliveries
  std::atomic<std::int64_t> Acked{0};        // acks that matched a delivery
  std::atomic<std::int64_t> Redelivered{0};  // successful sends of redeliveries
  std::atomic<std::int64_t> GapSkipped{0};   // seqs skipped when sessions were gapped

  Stats Snapshot() const;
};

// ---------------------------------------------------------------------------------------
// Errors

// "session is closing": AddWorker on a session that is stopping. Attach recognises it and
// waits for the session to finish before building a fresh one.
extern const base::Error ErrSessionClosing;
// "writer retired": wrapped by a publish whose topic writer stopped under it. Publish retries
// such a publish once on a new writer, so callers normally see it only after a retirement.
extern const base::Error ErrWriterRetired;

// Largest accepted message body, in bytes (64 KiB).
inline constexpr std::size_t MaxBody = 65536;

// ---------------------------------------------------------------------------------------
// Tunables. The defaults are the system's fixed constants; tests shorten them so that
// back-offs, leases and idle reaping run in fractions of a second.

enum class BatchPolicy {
  // Land at once whatever is queued (up to 256); what arrives during a landing forms the
  // next batch.
  GroupCommit,
  // After the first request of a batch, keep collecting for up to Linger (or 256 requests).
  Linger,
};

struct Options {
  BatchPolicy batchPolicy = BatchPolicy::GroupCommit;
  Clock::duration linger = std::chrono::milliseconds(5);
  int maxBatch = 256;                                   // requests per landing; also the queue size
  Clock::duration writerIdle = std::chrono::seconds(60);  // a writer reaps itself after this
  Clock::duration landTimeout = std::chrono::seconds(10);

  Clock::duration deliveryDeadline = std::chrono::seconds(30);  // flight deadline (dispatch, Extend)
  Clock::duration backoffUnit = std::chrono::seconds(1);        // back-off = unit × 2^(attempts−1)
  Clock::duration backoffCap = std::chrono::seconds(60);
  Clock::duration timerTick = std::chrono::milliseconds(250);
  Clock::duration checkpointTick = std::chrono::milliseconds(500);
  Clock::duration lease = std::chrono::seconds(2);
  Clock::duration leaseConfirmMargin = std::chrono::seconds(1);  // confirm when less is left
  Clock::duration registryTimeout = std::chrono::seconds(5);
  Clock::duration parkRetry = std::chrono::seconds(5);     // a parked dead-letter is retried after
  Clock::duration dlqTimeout = std::chrono::seconds(10);   // each dead-letter call (ensure, publish)
  Clock::duration feedRetry = std::chrono::seconds(2);     // after a failed feed connection
  Clock::duration notifyWait = std::chrono::seconds(3);    // longest wait for "r_data"
  Clock::duration joinTimeout = std::chrono::seconds(10);  // waiting for a closing session
  Clock::duration reloadThrottle = std::chrono::seconds(1);
  Clock::duration reloadTimeout = std::chrono::seconds(3);

  // The clock behind every deadline, back-off and lease (tests drive it by hand). Ticks and
  // waits still run on real timers; they only decide when the clock is looked at.
  std::function<Clock::time_point()> now;  // empty: Clock::now
};

// ---------------------------------------------------------------------------------------
// Workers

// Delivers one message to a client: m with its attempt number (1 for the first delivery) to
// the worker workerID. Runs on the worker's own sender task, one message at a time, and may
// take as long as the transport's write deadline allows. An error removes the worker.
using SendFunc =
    std::function<asio::awaitable<base::Result<void>>(const Msg& m, int attempt, const std::string& workerID)>;
// Ends the client's connection or consumer. Called (without any lock held) when the session
// drops the worker for reasons of its own; not called when the client removed itself.
using CloseFunc = std::function<void()>;

// One item of a worker's outgoing queue: a delivery handed over by the dispatcher and not yet
// given to SendFunc.
struct OutItem {
  Msg m;
  int attempt = 1;
  bool redelivery = false;
};

// Delivers several messages to one client in order, as one write where the transport can:
// the items stay alive until it returns. All or nothing as far as the session is concerned:
// an error removes the worker and every item comes back for redelivery. Optional (see
// Session::SetSendMany); without it each message goes through SendFunc.
using SendManyFunc =
    std::function<asio::awaitable<base::Result<void>>(std::span<const OutItem> items, const std::string& workerID)>;

// One attached consumer endpoint (a WebSocket connection or an AMQP consumer). Owned by its
// session; callers only ever name it by its id.
//
// Its outgoing queue `out` holds at most OutCapacity items and is never waited on: the
// dispatcher (which fills it while holding the session mutex) simply does not pick a worker
// whose queue is full, and the message stays pending for the next worker with credit. A
// client that settles without reading therefore gains credit (settlements return credit
// beyond the 1024 grant cap) but never more than OutCapacity queued deliveries, and neither
// the dispatcher nor the worker's own removal ever blocks behind it. The sender task drains
// the queue and wakes the dispatcher when it makes room.
struct Worker {
  static constexpr std::size_t OutCapacity = 1024;

  std::string id;
  SendFunc send;
  CloseFunc close;            // may be empty
  SendManyFunc sendMany;      // may be empty; set once, under the session mutex
  std::int64_t credits = 0;   // guarded by the session mutex, as are the fields below
  std::vector<OutItem> out;   // FIFO: items [outHead, size) are queued
  std::size_t outHead = 0;
  bool retired = false;       // set when the sender must stop (quit)
  std::shared_ptr<base::Notifier> wake;  // wakes the sender task

  std::size_t queued() const { return out.size() - outHead; }
};

}  // namespace ravo::broker
