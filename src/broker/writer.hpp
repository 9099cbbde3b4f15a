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

class topicWriter : public std::enable_shared_from_this<topicWriter> {
 public:
  struct pubReq;
  using batch = std::vector<std::shared_ptr<pubReq>>;
  // A batch the engine has just stored, told once its publishers have their answers:
  // reqs[i]'s message took seq first + i in epoch, with the timestamp ts. With stored false,
  // a batch whose landing failed in a way that says nothing of what was stored (a lost
  // connection, a deadline): its rows may exist, and only the feed can tell.
  struct landing {
    std::int64_t epoch = 0;
    std::int64_t first = 0;
    std::int64_t ts = 0;
    const batch& reqs;
    bool stored = true;
  };
  using LandedFunc = std::function<void(const landing&)>;

  // reap removes this writer from the broker's map if it is still the registered one and
  // reports whether it did. landed (may be empty) is told, on the writer's strand, of every
  // batch stored and of every one that may have been.
  topicWriter(std::string vhost, std::string topic, ravodb::Config cfg, std::shared_ptr<Counters> counters,
              std::function<bool(const topicWriter*)> reap, LandedFunc landed, Options opts);

  // Starts the writer task on its own strand of ex.
  void start(const asio::any_io_executor& ex);
  // Hands m to the writer and waits for its landing. m moves into the writer's queue; when
  // the writer retired before landing it (ErrWriterRetired), m holds the message again, for
  // a retry on the topic's next writer. ctx and m must outlive the call.
  asio::awaitable<base::Result<PubResult>> publish(const base::Ctx& ctx, Msg& m);
  struct pubReq {
    Msg m;
    bool answered = false;  // guarded by the writer's mutex
    base::Result<PubResult> resp = PubResult{};
    base::Notifier done;
  };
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
  // The executor given to start (set before the writer is shared).
  const asio::any_io_executor& home() const { return home_; }
  // Requests are queued or a batch is landing, and the writer has not quit.
  bool busy() const;
  // Notified each time a batch has been landed (or failed) and answered, and on quit.
  base::Notifier& settled() { return settled_; }

 private:
  static asio::awaitable<void> run(std::shared_ptr<topicWriter> self);
  asio::awaitable<void> loop();
  // ts (when given) receives the timestamp the rows were stored with.
  asio::awaitable<base::Result<ravodb::SyncStatus>> land(ravodb::Conn& conn, const batch& b,
                                                         std::int64_t* ts = nullptr);
  // Moves queued requests into b (up to the batch size); true when quit is raised.
  bool takeLocked(batch& b);
  // Answers every request of b; last: b ends the batch taken by the task.
  void reply(const batch& b, const base::Result<ravodb::SyncStatus>& st, bool last = true);
  asio::awaitable<void> landEach(std::shared_ptr<ravodb::Conn>& conn, const batch& b);

  asio::any_io_executor home_;
  const std::string vhost_, topic_, table_;
  const ravodb::Config cfg_;
  const std::shared_ptr<Counters> counters_;
  const std::function<bool(const topicWriter*)> reap_;
  const LandedFunc landed_;
  const Options opts_;

  mutable std::mutex mu_;  // guards in_, landing_, quit_ and every request's answer; never held across a wait
  std::deque<std::shared_ptr<pubReq>> in_;
  batch landing_;  // accepted and taken by the task, not yet answered
  bool quit_ = false;
  base::Notifier wake_;   // the task waits for requests or quit
  base::Notifier space_;  // publishers wait for room in in_ or quit
  base::Notifier settled_;
};

}  // namespace ravo::broker
