// topicWriter: the one task per active topic that lands publishes in batches, each batch one
// multi-row insert plus the table's sync status in a single engine round trip.
#pragma once

#include "broker/types.hpp"
#include "ravodb/conn.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ravo::broker {

// Lands the batches of the topic writers of one vhost over one engine connection. A batch
// that finds no landing under way is sent at once; batches that come meanwhile wait, and
// leave together in one request (so one transaction and one commit) once it is answered.
// The writer of the first waiting batch sends that round itself: a lone writer pays no
// extra task and no extra hop, and many topics pay one engine round trip per round instead
// of one each.
class lander {
 public:
  lander(ravodb::Config cfg, Clock::duration timeout);
  ~lander();
  lander(const lander&) = delete;
  lander& operator=(const lander&) = delete;

  // Stores the batch and answers the table's status after it (see Conn::InsertSynced).
  // Engine errors are the connection's; "engine: ..." when it cannot be reached.
  asio::awaitable<base::Result<ravodb::SyncStatus>> land(ravodb::Insert ins);

  const ravodb::Config& config() const { return cfg_; }

  // Rounds under way at once, each on a connection of its own. More than one lets the next
  // round reach the engine while the last one's answer travels back, but with two the engine
  // spent more per message and no rate gained that could be told from the noise.
  static constexpr std::size_t maxSending = 1;
  // A round takes waiting batches while their text stays within this (a larger batch goes
  // alone); the rest wait for the next round.
  static constexpr std::size_t maxRoundBytes = 8 << 20;

 private:
  struct job {
    ravodb::Insert ins;
    base::Result<ravodb::SyncStatus> res = ravodb::SyncStatus{};
    bool done = false;  // guarded by mu_
    bool lead = false;  // guarded by mu_: this job's writer sends round on connection slot
    std::size_t slot = 0;
    std::vector<std::shared_ptr<job>> round;
    base::Notifier wake;
  };
  using round = std::vector<std::shared_ptr<job>>;

  asio::awaitable<void> send(const round& r, std::shared_ptr<ravodb::Conn>& conn);
  // Sends one batch; answers the error that broke the connection, if one did.
  asio::awaitable<std::optional<base::Error>> sendOne(job& j, const base::Ctx& ctx,
                                                      std::shared_ptr<ravodb::Conn>& conn);
  void answer(job& j, base::Result<ravodb::SyncStatus> res);

  const ravodb::Config cfg_;
  const Clock::duration timeout_;
  std::mutex mu_;  // over free_, waiting_ and every job's flags; never held across a wait
  std::vector<std::size_t> free_;  // connection slots no round is using
  round waiting_;
  std::shared_ptr<ravodb::Conn> conns_[maxSending];  // each the sending writer's alone
};

class topicWriter : public std::enable_shared_from_this<topicWriter> {
 public:
  // reap removes this writer from the broker's map if it is still the registered one and
  // reports whether it did.
  topicWriter(std::string vhost, std::string topic, std::shared_ptr<lander> lander,
              std::shared_ptr<Counters> counters, std::function<bool(const topicWriter*)> reap, Options opts);

  // Starts the writer task on its own strand of ex.
  void start(const asio::any_io_executor& ex);
  // Hands m to the writer and waits for its landing.
  asio::awaitable<base::Result<PubResult>> publish(const base::Ctx& ctx, Msg m);
  struct pubReq {
    Msg m;
    bool answered = false;  // guarded by the writer's mutex
    base::Result<PubResult> resp = PubResult{};
    base::Notifier done;
  };
  using batch = std::vector<std::shared_ptr<pubReq>>;
  // Messages handed to the queue by hand(), in queue order, until wait() collects them.
  struct handed {
    batch reqs;                          // reqs[0, n) reached the queue
    std::size_t n = 0;
    std::optional<base::Error> stopped;  // why the rest did not (quit, the context ended)
  };

  // Hands ms[from..] to the writer in order, as many at a time as the queue takes, without
  // waiting for their landing. Messages that never reached the queue stay in ms.
  asio::awaitable<handed> hand(const base::Ctx& ctx, std::vector<Msg>& ms, std::size_t from);
  // Waits once, for the last handed message (they are answered in queue order), and fills
  // res[from + i] for each message of h: its answer, or why it has none.
  asio::awaitable<void> wait(const base::Ctx& ctx, handed& h, std::vector<base::Result<PubResult>>& res,
                             std::size_t from);
  // Raises quit: the task ends and every waiting publisher fails with "writer retired".
  void stop();

  const std::string& table() const { return table_; }

 private:
  static asio::awaitable<void> run(std::shared_ptr<topicWriter> self);
  asio::awaitable<void> loop();
  asio::awaitable<base::Result<ravodb::SyncStatus>> land(const batch& b);
  // Moves queued requests into b (up to the batch size); true when quit is raised.
  bool takeLocked(batch& b);
  // Answers every request of b; last: b ends the batch taken by the task.
  void reply(const batch& b, const base::Result<ravodb::SyncStatus>& st, bool last = true);
  asio::awaitable<void> landEach(const batch& b);

  const std::string vhost_, topic_, table_;
  const std::shared_ptr<lander> lander_;
  const std::shared_ptr<Counters> counters_;
  const std::function<bool(const topicWriter*)> reap_;
  const Options opts_;

  std::mutex mu_;  // guards in_, landing_, quit_ and every request's answer; never held across a wait
  std::deque<std::shared_ptr<pubReq>> in_;
  batch landing_;  // accepted and taken by the task, not yet answered
  bool quit_ = false;
  base::Notifier wake_;   // the task waits for requests or quit
  base::Notifier space_;  // publishers wait for room in in_ or quit
};

}  // namespace ravo::broker
