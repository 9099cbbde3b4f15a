/*
 * Turns the broker's counters and statistics records into JSON objects, and defines two of its
 * shared error values. Counters are first copied into a plain Stats by Snapshot, and the
 * conversions then read such plain records, taking no locks. The key strings are the output
 * format, separate from the C++ field names.
 */
#include "broker/types.hpp"

#include <boost/json.hpp>

namespace ravo::broker {

const base::Error ErrSessionClosing = base::Error::Sentinel("session is closing");
const base::Error ErrWriterRetired = base::Error::Sentinel("writer retired");

// Each counter is loaded on its own, so the copy is not one instant. Acked can briefly run ahead
// of Delivered, because a session counts a delivery only after its send returns.
Stats Counters::Snapshot() const {
  Stats s;
  s.Published = Published.load();
  s.Delivered = Delivered.load();
  s.Acked = Acked.load();
  s.Redelivered = Redelivered.load();
  s.GapSkipped = GapSkipped.load();
  return s;
}

boost::json::object ToJSON(const PubResult& r) { return {{"seq", r.Seq}, {"epoch", r.Epoch}}; }

boost::json::object ToJSON(const Stats& s) {
  return {{"published", s.Published},
          {"delivered", s.Delivered},
          {"acked", s.Acked},
          {"redelivered", s.Redelivered},
          {"gap_skipped", s.GapSkipped}};
}

boost::json::object ToJSON(const QueueStats& q) { return {{"ready", q.Ready}, {"in_flight", q.InFlight}}; }

boost::json::object ToJSON(const SessionInfo& i) {
  boost::json::object o;
  o["vhost"] = i.Vhost;
  o["topic"] = i.Topic;
  o["name"] = i.Name;
  o["cursor"] = i.Cursor;
  o["lag"] = i.Lag;
  o["in_flight"] = i.InFlight;
  o["backoff"] = i.Backoff;
  o["workers"] = i.Workers;
  o["gapped"] = i.Gapped;
  o["pending"] = i.Pending;
  o["pending_bytes"] = i.PendingBytes;
  o["in_flight_bytes"] = i.InFlightBytes;
  o["backoff_bytes"] = i.BackoffBytes;
  o["acked_ranges"] = i.AckedRanges;
  o["state_bytes"] = i.StateBytes;
  o["lease_margin_ms"] = i.LeaseMarginMS;
  o["last_flush_ms"] = i.LastFlushMS;
  o["since_cas_ms"] = i.SinceCASMS;
  o["stall_lease"] = i.StallLease;
  return o;
}

}  // namespace ravo::broker
