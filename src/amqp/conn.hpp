// One AMQP connection and its channels. Internal to the gateway.
//
// Tasks per connection, all on the connection's strand: the frame loop (handshake, then every
// frame in order), the writer, the heartbeat and lease tickers, and per channel two
// publishing tasks: one hands completed publishes to the broker as they come, the other waits
// for their landing and confirms them in order, so that many can be in flight at once. Broker
// worker tasks (deliveries) run elsewhere and reach the connection only through emit() and
// the channel's mutex.
//
// Writes: every frame is appended to one output buffer under a short lock, and the writer task
// sends whatever has gathered in one write. A delivery's frames are appended in one hold, so
// they never interleave with another's; nothing waits while holding the lock.
#pragma once

#include "amqp/server.hpp"
#include "base/notifier.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <algorithm>
#include <deque>

namespace ravo::amqp {

using tcp = asio::ip::tcp;

extern const base::Error errClosed;  // "amqp: connection closed"

class channel;

// A wake-up for tasks on the connection's strand, built on a timer that never expires, so a
// wait costs no allocation and no race. notify* run on the strand only; a notification that
// finds nobody waiting is remembered for the next wait. Waiters re-check their condition.
class strandSignal {
 public:
  explicit strandSignal(const asio::any_io_executor& ex) : t_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    ++armed_;
    (void)co_await t_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void notifyOne() {
    if (armed_ == 0) {
      pending_ = true;
      return;
    }
    --armed_;
    t_.cancel_one();
  }
  void notifyAll() {
    if (armed_ == 0) {
      pending_ = true;
      return;
    }
    armed_ = 0;
    t_.cancel();
  }

 private:
  asio::steady_timer t_;
  int armed_ = 0;
  bool pending_ = false;
};

struct consumer {
  std::string tag;
  std::string queue;
  std::string topic;
  std::string wid;
  std::shared_ptr<broker::Session> sess;
  bool noAck = false;
  bool isGet = false;
  std::shared_ptr<ephemeralQueue> eph;
};

// A delivery awaiting settlement; its worker is cons->wid.
struct delivery {
  std::int64_t seq = 0;
  int attempt = 1;
  std::shared_ptr<consumer> cons;
};

// A channel's unsettled deliveries by delivery tag. Tags only grow, so adding appends and the
// list stays sorted; it holds no more than the deliveries out at once, so erasing inside it
// moves little, and once grown it allocates nothing per delivery (a map would, per node).
class unackedList {
 public:
  struct entry {
    std::uint64_t tag;
    delivery d;
  };
  void add(std::uint64_t tag, delivery d) { v_.push_back(entry{tag, std::move(d)}); }
  // Moves the delivery with this tag (multiple: every one up to it) to the end of out.
  void take(std::uint64_t tag, bool multiple, std::vector<delivery>& out) {
    auto it = std::lower_bound(v_.begin(), v_.end(), tag, [](const entry& e, std::uint64_t t) { return e.tag < t; });
    if (multiple) {
      auto end = it != v_.end() && it->tag == tag ? it + 1 : it;
      for (auto i = v_.begin(); i != end; ++i) out.push_back(std::move(i->d));
      v_.erase(v_.begin(), end);
    } else if (it != v_.end() && it->tag == tag) {
      out.push_back(std::move(it->d));
      v_.erase(it);
    }
  }
  void takeAll(std::vector<delivery>& out) {
    for (auto& e : v_) out.push_back(std::move(e.d));
    v_.clear();
  }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }

 private:
  std::vector<entry> v_;
};

struct getKeeper {
  std::string wid;
  std::shared_ptr<broker::Session> sess;
};

// The publish being assembled from method, header and body frames.
struct pendingPub {
  std::string exchange;
  std::string routingKey;
  bool mandatory = false;
  bool haveHeader = false;
  std::uint64_t bodySize = 0;
  std::uint64_t received = 0;
  std::string body;
  props p;
};

// A completed publish on its way to the broker; confirmed in publish order.
struct pubJob {
  std::string exchange;
  std::string routingKey;
  bool mandatory = false;
  bool tooBig = false;       // body over what the gateway keeps; refused without the broker
  std::string headers;       // JSON form of the properties
  std::string body;
  props p;                   // kept for a Basic.Return only when mandatory
  std::uint64_t tag = 0;     // confirm number, 0 outside confirm mode
  bool done = false;
  bool failed = false;
  int routed = 0;
};

// A take of publishes handed to the broker, waiting for its landing.
struct handedPubs {
  std::vector<pubJob*> jobs;  // all of the take, done once every topic's part has landed
  struct topicPart {
    broker::PendingBatch pending;
    std::vector<pubJob*> from;  // the job of each message of the part
  };
  std::vector<topicPart> parts;
};

struct ephMsg {
  std::string subject;
  std::string headers;
  std::string body;
};

class channel {
 public:
  channel(std::uint16_t id, std::weak_ptr<conn> c, const asio::any_io_executor& ex)
      : id(id), c(std::move(c)), pubWake(ex), landWake(ex), answered(ex) {}

  const std::uint16_t id;
  const std::weak_ptr<conn> c;

  // Touched only on the connection's strand.
  std::uint16_t prefetch = 0;
  bool confirm = false;
  std::uint64_t confirmN = 0;
  std::optional<pendingPub> pub;
  bool closed = false;
  // Publishes not yet answered, in publish order. A deque keeps each job where it is while
  // others come and go at the ends, so the publishing tasks hold plain pointers to them.
  std::deque<pubJob> order;
  std::size_t taken = 0;  // order[0, taken) are handed to the broker (or answered)
  std::deque<handedPubs> landing;  // handed takes in order, waiting for their landing
  bool publishing = false;  // the publisher and confirm tasks were started
  bool handing = false;     // the publisher task runs
  strandSignal pubWake;   // the publisher task waits here for jobs
  strandSignal landWake;  // the confirm task waits here for handed takes
  strandSignal answered;  // the frame loop waits here when too many publishes are out
  std::map<std::string, getKeeper> gets;

  std::mutex mu;  // over the three fields below; never held across a wait or a write
  std::map<std::string, std::shared_ptr<consumer>> consumers;
  std::uint64_t dtag = 0;
  unackedList unacked;
  std::vector<delivery> settling;  // strand only: scratch space of settle()
};

class ephemeralQueue {
 public:
  static constexpr std::size_t ephRingCap = 4096;

  std::string name, vhost, key;
  const conn* owner = nullptr;  // identity only; never dereferenced
  bool exclusive = false;
  bool autoDelete = false;

  void deliver(ephMsg m, base::Logger& log);
  void attachConsumer(const std::shared_ptr<conn>& c, const std::shared_ptr<channel>& ch,
                      const std::shared_ptr<consumer>& cons);
  bool detachConsumer();
  std::optional<ephMsg> getOne();

 private:
  std::mutex mu;
  std::deque<ephMsg> ring;
  std::int64_t dropped = 0;
  std::shared_ptr<consumer> cons;
  std::weak_ptr<channel> ch;
  std::weak_ptr<conn> cc;
};

class conn : public std::enable_shared_from_this<conn> {
 public:
  conn(std::shared_ptr<Server> srv, tcp::socket sock);

  // Handshake and frame loop; on the way out shuts the connection down and flushes what is
  // queued. Answers the error that ended it (errClosed after an orderly close).
  asio::awaitable<base::Error> run();

  // Appends frames under the write lock and wakes the writer. fn(out) appends to out.
  template <typename F>
  bool emit(F&& fn) {
    bool wake = false;
    {
      std::lock_guard lk(wmu_);
      if (wclosed_) return false;
      fn(out_);
      wake = writerIdle_;
      writerIdle_ = false;
    }
    if (wake) wakeWriter();
    return true;
  }
  // Runs fn on the connection's strand.
  template <typename F>
  void onStrand(F&& fn) {
    asio::post(sock_.get_executor(), std::forward<F>(fn));
  }
  // Whether the output buffer holds at most limit bytes (or the connection is closed, which
  // waitRoom then reports).
  bool hasRoom(std::size_t limit) {
    std::lock_guard lk(wmu_);
    return wclosed_ || out_.size() <= limit;
  }
  // Waits while the output buffer holds more than limit bytes; false once the connection
  // is closed.
  asio::awaitable<bool> waitRoom(std::size_t limit);

  void pushEph(const std::shared_ptr<channel>& ch, const consumer& cons, const ephMsg& m);
  // A delivery's frames: method, content header, body in frame-max pieces.
  void appendContent(std::string& out, std::uint16_t ch, std::string_view methodPayload, std::string_view propSection,
                     std::string_view body) const;

  const std::shared_ptr<Server> srv;
  std::string vhost;
  std::mutex ephMu;
  std::vector<std::string> ephNames;

 private:
  friend asio::awaitable<void> publisherTask(std::shared_ptr<conn> c, std::shared_ptr<channel> ch);
  friend asio::awaitable<void> confirmTask(std::shared_ptr<conn> c, std::shared_ptr<channel> ch);

  asio::awaitable<base::Result<void>> readMore();
  asio::awaitable<base::Result<frame>> readFrame(std::int64_t max);
  asio::awaitable<base::Result<void>> handshake();
  asio::awaitable<base::Result<void>> onFrame(const frame& f);
  asio::awaitable<base::Result<void>> onMethod(const frame& f);
  asio::awaitable<base::Result<void>> onChannel(std::shared_ptr<channel> ch, methodView m);
  asio::awaitable<base::Result<void>> onExchange(std::shared_ptr<channel> ch, methodView m);
  asio::awaitable<base::Result<void>> onQueue(std::shared_ptr<channel> ch, methodView m);
  asio::awaitable<base::Result<void>> onBasic(std::shared_ptr<channel> ch, methodView m);
  asio::awaitable<base::Result<void>> onConsume(std::shared_ptr<channel> ch, methodView m);
  asio::awaitable<base::Result<void>> basicGet(std::shared_ptr<channel> ch, std::string queue, bool noAck);
  asio::awaitable<base::Result<getKeeper>> ensureKeeper(std::shared_ptr<channel> ch, std::string topic);
  asio::awaitable<base::Result<void>> onHeader(const frame& f);
  asio::awaitable<base::Result<void>> onBody(const frame& f);
  asio::awaitable<void> completePublish(std::shared_ptr<channel> ch);
  // Routes a take of publishes and hands them to the broker (ephemeral queues take theirs
  // at once); finishPublishes records what the broker answered.
  asio::awaitable<handedPubs> handPublishes(std::vector<pubJob*> take);
  asio::awaitable<void> finishPublishes(handedPubs& h);
  void answerPublishes(const std::shared_ptr<channel>& ch);
  void settle(channel& ch, std::uint64_t tag, bool multiple, bool ack, bool requeue);
  void recoverChannel(channel& ch);
  void cancelConsumer(channel& ch, const std::string& tag);

  std::shared_ptr<channel> chan(std::uint16_t id);
  void send(std::uint16_t ch, std::uint16_t cls, std::uint16_t meth, std::string_view args);
  void sendConnClose(std::uint16_t code, std::string_view text, std::uint16_t cls, std::uint16_t meth);
  void sendChanClose(std::uint16_t ch, std::uint16_t code, std::string_view text, std::uint16_t cls,
                     std::uint16_t meth);
  void closeChannel(const std::shared_ptr<channel>& ch);
  void shutdown();

  static asio::awaitable<void> writer(std::shared_ptr<conn> self);
  void wakeWriter();
  static asio::awaitable<void> heartbeatLoop(std::shared_ptr<conn> self);
  static asio::awaitable<void> leaseLoop(std::shared_ptr<conn> self);

  tcp::socket sock_;
  std::int64_t frameMax_ = defFrameMax;
  int heartbeat_ = 60;

  std::vector<char> rb_;
  std::size_t rbeg_ = 0, rend_ = 0;

  std::mutex wmu_;  // over out_ and wclosed_; held only while appending
  std::string out_;
  bool wclosed_ = false;
  bool writerIdle_ = false;  // the writer waits for frames; the next emit wakes it
  strandSignal wwake_;
  // A delivery that finds the output over its limit waits here (a consumer far behind: off
  // the hot path); the writer wakes it after each write while anybody waits, and at close.
  base::Notifier room_;
  std::atomic<int> roomWaiters_{0};
  bool writerDone_ = false;  // strand only
  asio::steady_timer writerExit_;

  std::mutex chMu_;
  std::map<std::uint16_t, std::shared_ptr<channel>> channels_;

  asio::steady_timer hbTimer_, leaseTimer_;
  bool done_ = false;
};

}  // namespace ravo::amqp
