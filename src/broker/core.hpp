// The delivery state of one session, without I/O: workers and credit, pending messages,
// flights, back-off, settled ranges, the cursor and the lease. The Session guards one of
// these with its mutex and drives it from its tasks; every method here expects that mutex to
// be held and takes the current time as an argument, so the logic runs under a test clock.
#pragma once

#include "broker/types.hpp"
#include "broker/logic.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ravo::broker {

// A delivery awaiting settlement.
struct flight {
  Msg m;
  int attempts = 1;  // attempt number of this delivery
  std::string wid;
  Clock::time_point deadline;
};

// A message waiting to be redelivered or dead-lettered.
struct boEntry {
  Msg m;
  int attempts = 0;  // deliveries made so far that count
  Clock::time_point nextAt;
};

struct pendingMsg {
  Msg m;
  int attempt = 1;
  bool redelivery = false;
};

// A message to dead-letter, with the deliveries it had and the era it was handed out in: the
// copy's result (settle or park) only applies in that same era.
struct dlqItem {
  Msg m;
  int attempts = 0;
  std::uint64_t era = 0;
};

inline constexpr int maxDeliveries = 5;
inline constexpr std::int64_t maxWorkerCredit = 1024;
inline constexpr std::size_t feedMaxMsgs = 2000;               // pending + back-off
inline constexpr std::int64_t feedMaxBytes = 32 << 20;         // pending + back-off bodies
inline constexpr std::int64_t inflightMaxBytes = 64 << 20;     // bodies in flight
inline constexpr std::size_t storedRangesMax = 300;
inline constexpr std::size_t storedAttMax = 2000;
inline constexpr std::size_t forceAdvanceRanges = 64;

class sessionCore {
 public:
  sessionCore(const Options& opts, std::shared_ptr<base::Logger> log, std::string subName, std::string filter);

  // --- feed
  enum class offerResult { ignored, filtered, deadLetter, queued };
  // Takes one row of the feed. deadLetter: the message was already delivered maxDeliveries
  // times (its count is in *prior) and must be dead-lettered by the caller, outside the lock.
  // m moves into the queue when the answer is queued and is left as it was otherwise.
  offerResult offerLocked(Msg&& m, int* prior);
  offerResult offerLocked(const Msg& m, int* prior) { return offerLocked(Msg(m), prior); }
  bool feedHasCapacityLocked() const;

  // --- dispatch
  bool leaseOKLocked(Clock::time_point now) const;
  void initLease(Clock::time_point now, bool foreign);
  void renewLeaseLocked(Clock::time_point now);
  bool hasReadyLocked(Clock::time_point now) const;
  // Hands the head of pending to the next worker with credit; returns that worker, or null
  // when nothing is ready.
  Worker* dispatchOneLocked(Clock::time_point now);
  // Takes the next queued item of w, if any; *wasFull tells whether the queue was at capacity
  // (the dispatcher may be waiting for room).
  std::optional<OutItem> popOutLocked(Worker& w, bool* wasFull);

  // --- workers
  base::Result<std::shared_ptr<Worker>> addWorkerLocked(const std::string& id, SendFunc send, CloseFunc close);
  struct removed {
    bool found = false;
    bool anyLeft = false;
  };
  removed removeWorkerLocked(const std::string& id, Clock::time_point now);
  void creditLocked(const std::string& wid, std::int64_t n);
  void retireLocked(Worker& w);

  // --- settlement
  bool ackLocked(const std::string& wid, std::int64_t seq, int attempt);
  bool nackLocked(const std::string& wid, std::int64_t seq, int attempt, Clock::time_point now);
  bool extendLocked(const std::string& wid, std::int64_t seq, int attempt, Clock::time_point now);
  void settleLocked(std::int64_t seq);
  void foldCursorLocked();
  std::int64_t minUnsettledLocked() const;
  void returnCreditLocked(const std::string& wid);

  // --- timer: expiry, due back-off, blocker force-advance; answers what to dead-letter
  std::vector<dlqItem> sweepLocked(Clock::time_point now);
  // Keeps a message whose dead-lettering failed (or must not happen) for another try later.
  // Its seq leaves dlqBusy. Ignored when the era has changed since the item was handed out.
  void parkLocked(const dlqItem& d, Clock::time_point now);
  // Settles a message whose dead-letter copy landed; false (and nothing changes) when the era
  // has changed since the item was handed out: the seq then names another message.
  bool settleDeadLetteredLocked(const dlqItem& d);

  // --- era, close
  // Cursor and watermark jump to watermark and a new era begins; all tracking and all workers
  // are dropped. The workers' close callbacks are returned, to be called once the lock is
  // released.
  std::vector<CloseFunc> resetEraLocked(std::int64_t watermark);
  // Marks the session closed and drops every worker; answers their close callbacks (empty
  // when it was already closed).
  std::vector<CloseFunc> closeLocked(bool* wasClosed);

  // --- checkpoint
  std::string encodeStateLocked() const;
  void loadState(std::string_view raw);

  // --- statistics
  SessionInfo infoLocked(Clock::time_point now) const;
  QueueStats queueLocked() const;

  // State (guarded by the owner's mutex).
  std::map<std::string, std::shared_ptr<Worker>> workers;
  std::vector<std::string> rr;
  std::size_t rrNext = 0;
  std::map<std::int64_t, flight> inflight;
  std::int64_t inflightBytes = 0;
  std::map<std::int64_t, boEntry> backoff;
  std::int64_t backoffBytes = 0;
  std::deque<pendingMsg> pending;
  std::set<std::int64_t> pendingSet;
  std::int64_t pendingBytes = 0;
  Ranges ackedRanges;
  std::unordered_map<std::int64_t, int> priorAtt;
  // Messages handed out for dead-lettering and not yet settled or parked, with their
  // attempts. They count as unsettled: the cursor must not fold over a message on its way to
  // the dead-letter topic, or a failed (or interrupted) copy would lose it.
  std::map<std::int64_t, int> dlqBusy;
  std::int64_t cursor = 0;
  // The highest seq the feed has read in this era (at least the cursor the era began at).
  // The cursor never jumps over seqs above it: the feed has not yet seen whether they exist.
  std::int64_t feedSeen = 0;
  // Counts era resets; work handed out before one must not act on the state after it.
  std::uint64_t era = 0;
  std::int64_t epoch = 0;
  std::int64_t watermark = 0;
  bool dirty = false;
  bool closed = false;
  bool gapped = false;
  std::string dlqName;
  Clock::time_point ownedUntil{};
  Clock::time_point dispatchNotBefore{};
  Clock::duration lastFlushDur{};
  std::optional<Clock::time_point> lastCASAt;
  std::int64_t stallLease = 0;

 private:
  offerResult takeOfferLocked(Msg&& m, int* prior);
  bool eligibleLocked(const Worker& w) const;
  void putBackoffLocked(Msg&& m, int attempts, Clock::time_point nextAt);
  void removeBackoffLocked(std::map<std::int64_t, boEntry>::iterator it);
  void pushPendingLocked(Msg&& m, int attempt, bool redelivery);
  // The delivery of seq the settlement names (wid, attempt; empty or zero match any), or end.
  std::map<std::int64_t, flight>::iterator matchLocked(const std::string& wid, std::int64_t seq, int attempt);
  // Takes a delivery out of flight, its body's bytes out of the count, and moves it on to
  // the next entry.
  flight takeFlightLocked(std::map<std::int64_t, flight>::iterator& it);
  std::vector<CloseFunc> dropWorkersLocked();

  Options opts_;
  std::shared_ptr<base::Logger> log_;
  std::string sub_;
  std::string filter_;
};

}  // namespace ravo::broker
