#include "broker/core.hpp"

#include "base/format.hpp"

#include <algorithm>
#include <limits>

namespace ravo::broker {

namespace {

std::int64_t keyOf(std::int64_t k) { return k; }
template <class V>
std::int64_t keyOf(const std::pair<const std::int64_t, V>& kv) {
  return kv.first;
}

// Sequence numbers mostly arrive in order: a new message is above everything tracked, and
// the oldest delivery is the one settled next. These look at the ends of an ordered
// container first and walk its tree only otherwise; with thousands of deliveries in flight
// the walk (a cache miss a level) took most of a dispatch's samples in the profile.
template <class C>
bool containsSeq(const C& c, std::int64_t seq) {
  if (c.empty()) return false;
  auto last = std::prev(c.end());
  if (seq > keyOf(*last)) return false;
  if (seq == keyOf(*last)) return true;
  return c.contains(seq);
}
template <class C>
auto findSeq(C& c, std::int64_t seq) {
  if (!c.empty() && keyOf(*c.begin()) == seq) return c.begin();
  return c.find(seq);
}

std::int64_t bodyLen(const Msg& m) { return static_cast<std::int64_t>(m.Body.size()); }

}  // namespace

sessionCore::sessionCore(const Options& opts, std::shared_ptr<base::Logger> log, std::string subName,
                         std::string filter)
    : opts_(opts), log_(std::move(log)), sub_(std::move(subName)), filter_(std::move(filter)) {}

// ---------------------------------------------------------------------------------------
// feed

sessionCore::offerResult sessionCore::offerLocked(Msg&& m, int* prior) {
  const std::int64_t seq = m.Seq;
  if (seq > watermark) watermark = seq;
  const bool passed = seq > feedSeen;
  auto r = takeOfferLocked(std::move(m), prior);
  if (passed) {
    feedSeen = seq;
    // Seqs below this one that the feed did not return do not exist: settled pairs above
    // them may now fold (this message is tracked or settled by now).
    if (!ackedRanges.empty()) foldCursorLocked();
  }
  return r;
}

sessionCore::offerResult sessionCore::takeOfferLocked(Msg&& m, int* prior) {
  if (m.Seq <= cursor || inRanges(ackedRanges, m.Seq)) return offerResult::ignored;
  if (!matchSubject(filter_, m.Subject)) {
    settleLocked(m.Seq);
    return offerResult::filtered;
  }
  if (containsSeq(backoff, m.Seq) || containsSeq(inflight, m.Seq) || containsSeq(pendingSet, m.Seq) ||
      containsSeq(dlqBusy, m.Seq)) {
    return offerResult::ignored;
  }
  int p = 0;
  if (auto it = priorAtt.find(m.Seq); it != priorAtt.end()) p = it->second;
  if (prior) *prior = p;
  if (p >= maxDeliveries) {
    dlqBusy[m.Seq] = p;
    return offerResult::deadLetter;
  }
  pushPendingLocked(std::move(m), p + 1, p > 0);
  return offerResult::queued;
}

// Both limits are tested before a message is added, so the last one admitted may take the byte sum
// past feedMaxBytes. Flights are not counted here.
bool sessionCore::feedHasCapacityLocked() const {
  return backoff.size() + pending.size() < feedMaxMsgs && pendingBytes + backoffBytes < feedMaxBytes;
}

void sessionCore::pushPendingLocked(Msg&& m, int attempt, bool redelivery) {
  pendingSet.insert(pendingSet.end(), m.Seq);  // (the hint: a new message is above the rest)
  pendingBytes += bodyLen(m);
  pending.push_back(pendingMsg{std::move(m), attempt, redelivery});
}

// ---------------------------------------------------------------------------------------
// lease and dispatch

void sessionCore::initLease(Clock::time_point now, bool foreign) {
  ownedUntil = now + opts_.lease;
  // After a foreign take-over both bounds are the same instant, so the dispatch window starts out
  // empty. Taken at t with lease L, dispatch needs now >= t+L and now < t+L; it can begin only at
  // t+L, and only if renewLeaseLocked has moved ownedUntil further by then.
  if (foreign) dispatchNotBefore = now + opts_.lease;
}

bool sessionCore::leaseOKLocked(Clock::time_point now) const { return now >= dispatchNotBefore && now < ownedUntil; }

void sessionCore::renewLeaseLocked(Clock::time_point now) {
  ownedUntil = now + opts_.lease;
  lastCASAt = now;
}

bool sessionCore::eligibleLocked(const Worker& w) const {
  // A worker whose queue is full is passed over rather than waited on.
  return !w.retired && w.credits > 0 && w.queued() < Worker::OutCapacity;
}

bool sessionCore::hasReadyLocked(Clock::time_point now) const {
  if (pending.empty() || !leaseOKLocked(now)) return false;
  // The byte cap is waived while nothing is in flight; a single body larger than the cap could
  // otherwise never leave. Only the front message is tested, so a large one waits for flights to
  // settle rather than being overtaken.
  if (!inflight.empty() && inflightBytes + bodyLen(pending.front().m) > inflightMaxBytes) return false;
  for (const auto& [id, w] : workers) {
    if (eligibleLocked(*w)) return true;
  }
  return false;
}

Worker* sessionCore::dispatchOneLocked(Clock::time_point now) {
  if (!hasReadyLocked(now)) return nullptr;
  Worker* chosen = nullptr;
  const std::size_t n = rr.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pos = (rrNext + k) % n;
    auto it = workers.find(rr[pos]);
    if (it != workers.end() && eligibleLocked(*it->second)) {
      chosen = it->second.get();
      rrNext = (pos + 1) % n;
      break;
    }
  }
  if (!chosen) return nullptr;

  pendingMsg pm = std::move(pending.front());
  pending.pop_front();
  pendingSet.erase(findSeq(pendingSet, pm.m.Seq));
  pendingBytes -= bodyLen(pm.m);

  chosen->credits--;
  const std::int64_t seq = pm.m.Seq;
  inflightBytes += bodyLen(pm.m);
  priorAtt[seq] = pm.attempt;
  dirty = true;
  chosen->out.push_back(OutItem{pm.m, pm.attempt, pm.redelivery});
  // (The hint: a delivery's seq is mostly above every other in flight.)
  inflight.insert_or_assign(inflight.end(), seq,
                            flight{std::move(pm.m), pm.attempt, chosen->id, now + opts_.deliveryDeadline});
  return chosen;
}

// Takes the oldest queued item by advancing outHead instead of shifting the vector. The used front
// is erased once it is at least 256 entries and half of the vector: at 300 of 600, 300 entries are
// moved down. wasFull reports the state before the pop, so true together with an item means a slot
// has just opened.
std::optional<OutItem> sessionCore::popOutLocked(Worker& w, bool* wasFull) {
  if (wasFull) *wasFull = w.queued() >= Worker::OutCapacity;
  if (w.queued() == 0) return std::nullopt;
  OutItem item = std::move(w.out[w.outHead++]);
  if (w.outHead == w.out.size()) {
    w.out.clear();
    w.outHead = 0;
  } else if (w.outHead >= 256 && w.outHead * 2 >= w.out.size()) {
    w.out.erase(w.out.begin(), w.out.begin() + static_cast<std::ptrdiff_t>(w.outHead));
    w.outHead = 0;
  }
  return item;
}

// ---------------------------------------------------------------------------------------
// workers

base::Result<std::shared_ptr<Worker>> sessionCore::addWorkerLocked(const std::string& id, SendFunc send,
                                                                   CloseFunc close) {
  if (closed) return ErrSessionClosing;
  if (workers.contains(id)) return base::Errorf("worker id %q already attached", id);
  auto w = std::make_shared<Worker>();
  w->id = id;
  w->send = std::move(send);
  w->close = std::move(close);
  w->wake = std::make_shared<base::Notifier>();
  workers[id] = w;
  rr.push_back(id);
  return w;
}

void sessionCore::retireLocked(Worker& w) {
  if (w.retired) return;
  w.retired = true;
  w.wake->NotifyOne();
}

sessionCore::removed sessionCore::removeWorkerLocked(const std::string& id, Clock::time_point now) {
  removed r;
  auto it = workers.find(id);
  if (it != workers.end()) {
    r.found = true;
    retireLocked(*it->second);
    workers.erase(it);
    rr.erase(std::remove(rr.begin(), rr.end(), id), rr.end());
    for (auto f = inflight.begin(); f != inflight.end();) {
      if (f->second.wid != id) {
        ++f;
        continue;
      }
      // A lost delivery does not use up an attempt: it comes back with the same number.
      auto lost = takeFlightLocked(f);
      putBackoffLocked(std::move(lost.m), lost.attempts - 1, now);
      dirty = true;
    }
  }
  r.anyLeft = !workers.empty();
  return r;
}

void sessionCore::creditLocked(const std::string& wid, std::int64_t n) {
  if (n <= 0) return;
  auto it = workers.find(wid);
  if (it == workers.end()) return;
  auto& c = it->second->credits;
  // Compares against maxWorkerCredit - n rather than adding first, so a huge n cannot overflow.
  // With a maximum of 1024, 1000 credits and n = 100, 1000 >= 924 holds and the result is 1024.
  c = (n >= maxWorkerCredit || c >= maxWorkerCredit - n) ? maxWorkerCredit : c + n;
}

// ---------------------------------------------------------------------------------------
// settlement

std::map<std::int64_t, flight>::iterator sessionCore::matchLocked(const std::string& wid, std::int64_t seq,
                                                                   int attempt) {
  auto it = findSeq(inflight, seq);
  if (it == inflight.end()) return it;
  if (!wid.empty() && wid != it->second.wid) return inflight.end();
  if (attempt != 0 && attempt != it->second.attempts) return inflight.end();
  return it;
}

flight sessionCore::takeFlightLocked(std::map<std::int64_t, flight>::iterator& it) {
  inflightBytes -= bodyLen(it->second.m);
  flight f = std::move(it->second);
  it = inflight.erase(it);
  return f;
}

bool sessionCore::ackLocked(const std::string& wid, std::int64_t seq, int attempt) {
  auto it = matchLocked(wid, seq, attempt);
  if (it == inflight.end()) return false;
  auto f = takeFlightLocked(it);
  returnCreditLocked(f.wid);
  settleLocked(seq);
  return true;
}

bool sessionCore::nackLocked(const std::string& wid, std::int64_t seq, int attempt, Clock::time_point now) {
  auto it = matchLocked(wid, seq, attempt);
  if (it == inflight.end()) return false;
  auto f = takeFlightLocked(it);
  returnCreditLocked(f.wid);
  putBackoffLocked(std::move(f.m), f.attempts, now + backoffDur(f.attempts, opts_.backoffUnit, opts_.backoffCap));
  dirty = true;
  return true;
}

bool sessionCore::extendLocked(const std::string& wid, std::int64_t seq, int attempt, Clock::time_point now) {
  auto it = matchLocked(wid, seq, attempt);
  if (it == inflight.end()) return false;
  it->second.deadline = now + opts_.deliveryDeadline;
  return true;
}

void sessionCore::returnCreditLocked(const std::string& wid) {
  auto it = workers.find(wid);
  if (it != workers.end()) it->second->credits++;
}

void sessionCore::settleLocked(std::int64_t seq) {
  priorAtt.erase(seq);
  dlqBusy.erase(seq);
  if (seq > cursor) {
    addRange(ackedRanges, seq);
    foldCursorLocked();
  }
  dirty = true;
}

// Moves the cursor over settled pairs, which must be in ascending order. With cursor 10, pairs
// 11..12 and 15..15, feedSeen 15 and 14 in flight, it stops at 12. Once 14 is acked it reaches 15,
// since 13 was passed by the feed and is tracked nowhere.
void sessionCore::foldCursorLocked() {
  std::size_t drop = 0;
  std::int64_t minTracked = 0;
  bool haveMin = false;
  while (drop < ackedRanges.size()) {
    auto [low, high] = ackedRanges[drop];
    if (cursor >= high) {
      ++drop;
    } else if (low == cursor + 1) {
      cursor = high;
      ++drop;
    } else if (low > cursor + 1) {
      // Seqs the feed has not passed yet may exist and be unread (a stalled feed with pairs
      // loaded from a checkpoint): never jump over those.
      if (low - 1 > feedSeen) break;
      if (!haveMin) {
        // Computed once per call, as folding changes none of the tracked maps.
        minTracked = minUnsettledLocked();
        haveMin = true;
      }
      if (minTracked < low) break;
      // The feed passed every seq between the cursor and this pair and none of them awaits
      // settlement: they do not exist.
      cursor = high;
      ++drop;
    } else {
      break;
    }
  }
  if (drop) ackedRanges.erase(ackedRanges.begin(), ackedRanges.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::int64_t sessionCore::minUnsettledLocked() const {
  // With nothing tracked the maximum is returned, so no pair is held back by it.
  std::int64_t m = std::numeric_limits<std::int64_t>::max();
  if (!inflight.empty()) m = std::min(m, inflight.begin()->first);
  if (!backoff.empty()) m = std::min(m, backoff.begin()->first);
  if (!pendingSet.empty()) m = std::min(m, *pendingSet.begin());
  if (!dlqBusy.empty()) m = std::min(m, dlqBusy.begin()->first);
  return m;
}

void sessionCore::putBackoffLocked(Msg&& m, int attempts, Clock::time_point nextAt) {
  if (auto it = backoff.find(m.Seq); it != backoff.end()) removeBackoffLocked(it);
  backoffBytes += bodyLen(m);
  const auto seq = m.Seq;
  backoff[seq] = boEntry{std::move(m), attempts, nextAt};
}

void sessionCore::removeBackoffLocked(std::map<std::int64_t, boEntry>::iterator it) {
  backoffBytes -= bodyLen(it->second.m);
  backoff.erase(it);
}

// ---------------------------------------------------------------------------------------
// timer

std::vector<dlqItem> sessionCore::sweepLocked(Clock::time_point now) {
  std::vector<dlqItem> dead;
  if (closed) return dead;
  for (auto it = inflight.begin(); it != inflight.end();) {
    if (it->second.deadline >= now) {
      ++it;
      continue;
    }
    auto late = takeFlightLocked(it);
    putBackoffLocked(std::move(late.m), late.attempts,
                     now + backoffDur(late.attempts, opts_.backoffUnit, opts_.backoffCap));
    dirty = true;
  }
  // The map is ordered by seq, so what is due comes out in ascending order.
  std::vector<boEntry> due;
  for (auto it = backoff.begin(); it != backoff.end();) {
    if (it->second.nextAt > now) {
      ++it;
      continue;
    }
    due.push_back(std::move(it->second));
    backoffBytes -= bodyLen(due.back().m);
    it = backoff.erase(it);
  }
  for (auto& e : due) {
    if (e.attempts < maxDeliveries) {
      pushPendingLocked(std::move(e.m), e.attempts + 1, true);
    } else {
      dead.push_back(dlqItem{std::move(e.m), e.attempts, era});
    }
  }
  for (const auto& d : dead) dlqBusy[d.m.Seq] = d.attempts;
  // The blocker is forced out only once a delivery of it has failed (nacked or expired). One
  // that was never delivered, or whose deliveries were lost with their worker, is on its way
  // to a consumer: dead-lettering it would move a message no consumer ever refused. That is
  // the common case when several workers share a subscription and one leaves: the others
  // have settled every other seq, and what the leaver held waits in pending above 64 ranges.
  if (ackedRanges.size() > forceAdvanceRanges) {
    const std::int64_t blocker = cursor + 1;
    const auto ranges = static_cast<std::int64_t>(ackedRanges.size());
    // Back-off counts the failed attempts; pending names the attempt to come.
    if (auto it = backoff.find(blocker); it != backoff.end()) {
      if (it->second.attempts >= 1) {
        dead.push_back(dlqItem{it->second.m, maxDeliveries, era});
        dlqBusy[blocker] = maxDeliveries;
        removeBackoffLocked(it);
        log_->Warn("force-advancing a backed-off blocker to the DLQ",
                   {{"sub", sub_}, {"seq", blocker}, {"ranges", ranges}});
      }
    } else if (pendingSet.contains(blocker)) {
      auto pit = std::find_if(pending.begin(), pending.end(), [&](const pendingMsg& p) { return p.m.Seq == blocker; });
      if (pit->attempt >= 2) {
        dead.push_back(dlqItem{pit->m, maxDeliveries, era});
        dlqBusy[blocker] = maxDeliveries;
        pendingBytes -= bodyLen(pit->m);
        pending.erase(pit);
        pendingSet.erase(blocker);
        log_->Warn("force-advancing a pending blocker to the DLQ", {{"sub", sub_}, {"seq", blocker}, {"ranges", ranges}});
      }
    }
  }
  return dead;
}

void sessionCore::parkLocked(const dlqItem& d, Clock::time_point now) {
  if (d.era != era) return;  // the seq names another message now
  dlqBusy.erase(d.m.Seq);
  if (d.m.Seq <= cursor) return;
  putBackoffLocked(Msg(d.m), d.attempts, now + opts_.parkRetry);
  dirty = true;
}

bool sessionCore::settleDeadLetteredLocked(const dlqItem& d) {
  if (d.era != era) return false;
  settleLocked(d.m.Seq);
  return true;
}

// ---------------------------------------------------------------------------------------
// era and close

std::vector<CloseFunc> sessionCore::dropWorkersLocked() {
  std::vector<CloseFunc> closers;
  for (auto& [id, w] : workers) {
    retireLocked(*w);
    if (w->close) closers.push_back(w->close);
  }
  workers.clear();
  rr.clear();
  rrNext = 0;
  return closers;
}

// Starts over at wm after the seqs have changed meaning. Everything keyed by seq is dropped, and
// raising era makes dead-letter items still under way recognisable as stale. Workers go too, since
// their deliveries carry old seqs.
std::vector<CloseFunc> sessionCore::resetEraLocked(std::int64_t wm) {
  ++era;
  cursor = wm;
  feedSeen = wm;
  watermark = wm;
  gapped = true;
  dirty = true;
  inflight.clear();
  backoff.clear();
  pending.clear();
  pendingSet.clear();
  priorAtt.clear();
  dlqBusy.clear();
  ackedRanges.clear();
  inflightBytes = backoffBytes = pendingBytes = 0;
  return dropWorkersLocked();
}

std::vector<CloseFunc> sessionCore::closeLocked(bool* wasClosed) {
  if (wasClosed) *wasClosed = closed;
  if (closed) return {};
  closed = true;
  return dropWorkersLocked();
}

// ---------------------------------------------------------------------------------------
// checkpoint

std::string sessionCore::encodeStateLocked() const {
  subState st;
  // Pairs beyond storedRangesMax are left out, so a session loading this state takes their seqs as
  // unsettled and may deliver them again.
  st.acked.assign(ackedRanges.begin(),
                  ackedRanges.begin() + static_cast<std::ptrdiff_t>(std::min(ackedRanges.size(), storedRangesMax)));
  // Every message with deliveries behind it keeps its count, wherever it waits: in flight, in
  // back-off, on its way to the dead-letter topic, queued for redelivery, or loaded and not
  // yet read again. A count left out restarts at 1, and a poison message would get more
  // than maxDeliveries deliveries across restarts.
  auto record = [&](std::int64_t seq, int attempts) {
    if (attempts >= 2 && st.att.size() < storedAttMax) st.att.emplace(seq, attempts);
  };
  for (const auto& [seq, f] : inflight) record(seq, f.attempts);
  for (const auto& [seq, b] : backoff) record(seq, b.attempts);
  for (const auto& [seq, n] : dlqBusy) record(seq, n);
  // Pending holds the attempt to come, so attempt 3 is recorded as 2 deliveries made.
  for (const auto& pm : pending) record(pm.m.Seq, pm.attempt - 1);
  for (const auto& [seq, n] : priorAtt) record(seq, n);
  return encodeState(st);
}

// Restores counts and settled pairs but neither moves the cursor nor folds; the pairs are absorbed
// as the feed passes them.
void sessionCore::loadState(std::string_view raw) {
  subState st = decodeState(raw);
  for (const auto& [seq, n] : st.att) priorAtt[seq] = n;
  ackedRanges = std::move(st.acked);
}

// ---------------------------------------------------------------------------------------
// statistics

SessionInfo sessionCore::infoLocked(Clock::time_point now) const {
  using std::chrono::duration_cast;
  using ms = std::chrono::milliseconds;
  SessionInfo i;
  i.Cursor = cursor;
  i.Lag = std::max<std::int64_t>(0, watermark - cursor);
  i.InFlight = static_cast<int>(inflight.size());
  i.Backoff = static_cast<int>(backoff.size());
  i.Workers = static_cast<int>(workers.size());
  i.Gapped = gapped;
  i.Pending = static_cast<int>(pending.size());
  i.PendingBytes = pendingBytes;
  i.InFlightBytes = inflightBytes;
  i.BackoffBytes = backoffBytes;
  i.AckedRanges = static_cast<int>(ackedRanges.size());
  std::size_t a = 0;
  for (const auto& [seq, f] : inflight) a += f.attempts >= 2;
  for (const auto& [seq, b] : backoff) a += b.attempts >= 2;
  // An estimate from flights, back-off and pairs alone: 3 counts and 10 pairs give 13 * 24 + 20 =
  // 332, if neither cap is reached.
  i.StateBytes = static_cast<int>((std::min<std::size_t>(a, storedAttMax) +
                                   std::min<std::size_t>(ackedRanges.size(), storedRangesMax)) *
                                      24 +
                                  20);
  i.LeaseMarginMS = duration_cast<ms>(ownedUntil - now).count();
  i.LastFlushMS = duration_cast<ms>(lastFlushDur).count();
  // Before the first renewal the time since it is "forever": the largest duration in ms.
  i.SinceCASMS = lastCASAt ? duration_cast<ms>(now - *lastCASAt).count()
                           : std::numeric_limits<std::int64_t>::max() / 1000000;
  i.StallLease = stallLease;
  return i;
}

QueueStats sessionCore::queueLocked() const {
  QueueStats q;
  q.InFlight = static_cast<std::int64_t>(inflight.size());
  // Counts seqs, not messages: cursor 100, watermark 110 and 3 flights give 7, even if some of
  // those are settled, filtered out or nonexistent.
  q.Ready = std::max<std::int64_t>(0, watermark - cursor - q.InFlight);
  return q;
}

}  // namespace ravo::broker
