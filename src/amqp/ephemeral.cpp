// Ephemeral queues: exclusive or auto-delete queues kept in memory only, with a bounded ring
// and at most one consumer.
#include "amqp/conn.hpp"

namespace ravo::amqp {

namespace {
std::string ephKey(const std::string& vhost, const std::string& name) { return vhost + "/" + name; }
}  // namespace

// The delivery tag is taken under the channel's lock, so concurrent pushes on one channel never
// share a number; encoding and sending happen after the lock is released. The fields must keep the
// order basic.deliver defines: consumer tag, delivery tag, redelivered flag, exchange, routing
// key.
void conn::pushEph(const std::shared_ptr<channel>& ch, const consumer& cons, const ephMsg& m) {
  std::uint64_t tag;
  {
    std::lock_guard lk(ch->mu);
    tag = ++ch->dtag;
  }
  wr w;
  w.shortstr(cons.tag);
  w.longlong(tag);
  w.bit(false);
  w.shortstr("");
  w.shortstr(m.subject);
  const auto meth = method(clsBasic, mBasicDeliver, w.bytes());
  const auto section = propsFromJSON(m.headers).write();
  emit([&](std::string& out) { appendContent(out, ch->id, meth, section, m.body); });
}

// With a consumer attached the message skips the ring and is pushed at once; without one it waits
// in the ring. The shared pointers are copied out under the lock, so the push runs unlocked and a
// concurrent detachConsumer cannot free what it uses.
void ephemeralQueue::deliver(ephMsg m, base::Logger& log) {
  std::shared_ptr<consumer> to;
  std::shared_ptr<channel> toCh;
  std::shared_ptr<conn> toConn;
  {
    std::lock_guard lk(mu);
    if (cons) {
      to = cons;
      toCh = ch.lock();
      toConn = cc.lock();
    } else {
      if (ring.size() >= ephRingCap) {
        ring.pop_front();
        ++dropped;
        // Logs drop 1, then 1000, 2000 and so on, so a queue nobody reads does not flood the log.
        if (dropped == 1 || dropped % 1000 == 0) {
          log.Warn("amqp: ephemeral queue overflow — dropping oldest", {{"queue", name}, {"dropped", dropped}});
        }
      }
      ring.push_back(std::move(m));
      return;
    }
  }
  if (toCh && toConn) toConn->pushEph(toCh, *to, m);
}

void ephemeralQueue::attachConsumer(const std::shared_ptr<conn>& c, const std::shared_ptr<channel>& chan,
                                    const std::shared_ptr<consumer>& con) {
  std::deque<ephMsg> backlog;
  {
    std::lock_guard lk(mu);
    cons = con;
    ch = chan;
    cc = c;
    // Emptying the ring in the same locked step that sets the consumer leaves no message for
    // getOne to hand out a second time.
    backlog.swap(ring);
  }
  for (const auto& m : backlog) c->pushEph(chan, *con, m);
}

// Only clears the links; the queue stays registered. The result tells the caller whether it should
// now be removed through dropEphemeral.
bool ephemeralQueue::detachConsumer() {
  std::lock_guard lk(mu);
  cons.reset();
  ch.reset();
  cc.reset();
  return autoDelete;
}

std::optional<ephMsg> ephemeralQueue::getOne() {
  std::lock_guard lk(mu);
  if (ring.empty()) return std::nullopt;
  auto m = std::move(ring.front());
  ring.pop_front();
  return m;
}

// A repeated declaration returns the existing queue and ignores the new flags. A new queue's key
// is also noted on the connection, which is how gcEphemeral finds it later.
std::shared_ptr<ephemeralQueue> Server::registerEphemeral(const std::shared_ptr<conn>& c, const std::string& vhost,
                                                          const std::string& name, bool exclusive, bool autoDelete) {
  const auto key = ephKey(vhost, name);
  std::shared_ptr<ephemeralQueue> q;
  {
    std::lock_guard lk(ephMu_);
    if (auto it = eph_.find(key); it != eph_.end()) {
      // The owner's address serves purely as an identity here and is not dereferenced.
      if (it->second->exclusive && it->second->owner != c.get()) return nullptr;
      return it->second;
    }
    q = std::make_shared<ephemeralQueue>();
    q->name = name;
    q->vhost = vhost;
    q->key = key;
    q->owner = c.get();
    q->exclusive = exclusive;
    q->autoDelete = autoDelete;
    eph_[key] = q;
  }
  std::lock_guard lk(c->ephMu);
  c->ephNames.push_back(key);
  return q;
}

std::shared_ptr<ephemeralQueue> Server::lookupEphemeral(const std::string& vhost, const std::string& name) const {
  std::lock_guard lk(ephMu_);
  if (eph_.empty()) return nullptr;
  if (auto it = eph_.find(ephKey(vhost, name)); it != eph_.end()) return it->second;
  return nullptr;
}

// Expects the "vhost/name" key, not the bare name. Holders of the shared pointer keep the queue
// alive after it leaves the map.
void Server::dropEphemeral(const std::string& key) {
  std::lock_guard lk(ephMu_);
  eph_.erase(key);
}

void Server::gcEphemeral(conn& c) {
  std::vector<std::string> names;
  {
    std::lock_guard lk(c.ephMu);
    names.swap(c.ephNames);
  }
  std::lock_guard lk(ephMu_);
  for (const auto& key : names) {
    // Only the queue this connection made: a name dropped earlier (auto-delete) may since
    // belong to a queue of another connection.
    if (auto it = eph_.find(key); it != eph_.end() && it->second->owner == &c) eph_.erase(it);
  }
}

}  // namespace ravo::amqp
