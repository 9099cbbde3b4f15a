// Pure helpers of the broker core: settled-seq ranges, back-off, subject filters, the stored
// delivery state and the dead-letter envelope. No I/O and no locks, so they are tested as
// tables of cases.
#pragma once

#include "broker/types.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo::broker {

// Inclusive [low, high] pairs of settled seqs: sorted, disjoint and never adjacent.
using Range = std::pair<std::int64_t, std::int64_t>;
using Ranges = std::vector<Range>;

// Adds seq, widening or merging neighbours as needed.
void addRange(Ranges& ranges, std::int64_t seq);
bool inRanges(const Ranges& ranges, std::int64_t seq);

// unit × 2^(attempts−1), attempts ≤ 1 giving unit, capped at cap: 1, 2, 4, 8, 16, 32, 60 s …
// with the default unit of a second and cap of a minute.
Clock::duration backoffDur(int attempts, Clock::duration unit = std::chrono::seconds(1),
                           Clock::duration cap = std::chrono::seconds(60));

// "" matches everything; "p.*" (at least 2 characters) matches one level below "p."; any
// other filter matches only the identical subject.
bool matchSubject(std::string_view filter, std::string_view subject);

// The delivery state stored in a subscription record:
// {"att":{"1041":3},"acked":[[1043,1050],[1052,1052]]}, empty parts omitted.
struct subState {
  std::map<std::int64_t, int> att;
  Ranges acked;
};
std::string encodeState(const subState& st);
// Text that is not the JSON above gives an empty state (a stored state is advisory: losing it
// only means some messages are delivered again). "att" keys that are not decimal numbers are
// skipped; "acked" is brought back into sorted, merged form.
subState decodeState(std::string_view raw);

// Why a message's text field (subject, headers, idempotency key) cannot be stored: "is not
// valid UTF-8" or "contains a NUL byte"; null when it can. The engine refuses the one and
// cannot carry the other in a statement, and either would fail a whole batch.
const char* textFieldFault(std::string_view s);
// The first text field of m that cannot be stored, as "message %s %s" (for example "message
// subject is not valid UTF-8").
base::Result<void> checkMsgText(const Msg& m);

// Dead-letter topics never get dead-letter topics of their own.
bool isDLQTopic(std::string_view topic);
// The envelope {"attempts","headers","src_seq","src_sub","src_topic"} carried as the
// dead-letter copy's headers, and its idempotency key "dlq-%s-%s-%d".
std::string dlqEnvelope(const Msg& m, int attempts, std::string_view topic, std::string_view sub);
std::string dlqIdemKey(std::string_view topic, std::string_view sub, std::int64_t seq);

}  // namespace ravo::broker
