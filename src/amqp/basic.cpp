// The basic class: publishing with confirms and returns, consumers, Basic.Get and
// settlement.
#include "amqp/conn.hpp"

#include "base/format.hpp"

#include <boost/asio/post.hpp>

#include <cstring>

namespace ravo::amqp {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t outLimit = 4 << 20;        // a consumer waits while more is queued for the socket
constexpr std::size_t maxKeptBody = 256 * 1024;  // larger bodies are refused without being kept
constexpr std::size_t maxOutstanding = 4096;     // unanswered publishes per channel
constexpr std::size_t maxPubBatch = 256;         // publishes handed to the broker together

// Properties of a delivery from a stored message: the stored ones, delivery mode 2 when
// none is stored.
std::string deliveryProps(const std::string& headers) {
  // The length is given because the string contains a zero byte, where construction from a plain C
  // string would stop.
  static const std::string modeOnly("\x10\x00\x02", 3);
  if (headers.empty()) return modeOnly;
  auto p = propsFromJSON(headers);
  if (p.DeliveryMode == 0) p.DeliveryMode = 2;
  return p.write();
}

std::string getOkArgs(std::uint64_t tag, bool redelivered, std::string_view rk) {
  wr w;
  w.longlong(tag);
  w.bit(redelivered);
  // The exchange is sent as an empty string and the message count as 0, whatever the queue still
  // holds.
  w.shortstr("");
  w.shortstr(rk);
  w.longInt(0);
  return method(clsBasic, mBasicGetOk, w.bytes());
}

bool validName(std::string_view s) { return validUTF8(s); }

// Big-endian, highest byte first: v = 0x0102 with bytes = 2 shifts by 8, then by 0, and appends 01
// 02.
void put(std::string& out, std::uint64_t v, int bytes) {
  for (int s = (bytes - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// Basic.Ack or Basic.Nack (multiple and requeue clear) for one publish, written in place.
void appendConfirm(std::string& out, std::uint16_t ch, std::uint64_t tag, bool nack) {
  out.push_back(static_cast<char>(frameMethod));
  put(out, ch, 2);
  // The payload length is fixed: 2 bytes of class, 2 of method, 8 of tag and 1 of flag bits make
  // 13. Adding a field means changing this number too.
  put(out, 13, 4);
  put(out, clsBasic, 2);
  put(out, nack ? mBasicNack : mBasicAck, 2);
  put(out, tag, 8);
  out.push_back(0);
  out.push_back(static_cast<char>(frameEnd));
}

}  // namespace

// Basic.Deliver's method payload, written into buf (short strings cut at 255 bytes as the
// codec cuts them).
class deliverMethod {
 public:
  // The fields must be written in exactly this order, as AMQP gives them no names. The exchange
  // goes out as an empty string.
  deliverMethod(std::string_view ctag, std::uint64_t tag, bool redelivered, std::string_view rk) {
    put16(clsBasic);
    put16(mBasicDeliver);
    shortstr(ctag);
    for (int s = 56; s >= 0; s -= 8) buf_[n_++] = static_cast<char>(tag >> s);
    buf_[n_++] = redelivered ? 1 : 0;
    shortstr("");
    shortstr(rk);
  }
  // The view points into this object, so the object has to live until the payload has been copied
  // out.
  std::string_view view() const { return {buf_, n_}; }

 private:
  void put16(std::uint16_t v) {
    buf_[n_++] = static_cast<char>(v >> 8);
    buf_[n_++] = static_cast<char>(v);
  }
  void shortstr(std::string_view s) {
    // This cut is also what keeps the writes inside buf_, since nothing else checks n_ against its
    // size.
    const auto len = std::min<std::size_t>(s.size(), 255);
    buf_[n_++] = static_cast<char>(len);
    std::memcpy(buf_ + n_, s.data(), len);
    n_ += len;
  }
  // Sized for the worst case: 4 bytes of class and method, 256 for each of the two variable
  // strings (a length byte and 255 characters), 8 for the tag, 1 for the redelivered bit and 1 for
  // the empty exchange's length byte, 526 in all.
  char buf_[4 + 256 + 8 + 1 + 1 + 256];
  std::size_t n_ = 0;
};

// The delivery callback of a consumer's broker worker; runs on the broker's sender task.
// The references are the callback's own captures, which outlive the awaited call.
asio::awaitable<base::Result<void>> pushDelivery(const std::weak_ptr<channel>& wch,
                                                 const std::shared_ptr<consumer>& cons, const broker::Msg& m,
                                                 int attempt) {
  // Only weak references lead from the worker to the channel and its connection, so a delivery
  // that comes late fails here instead of keeping them alive.
  auto ch = wch.lock();
  auto c = ch ? ch->c.lock() : nullptr;
  if (!c) co_return base::Error("amqp: connection gone");
  std::uint64_t tag = 0;
  {
    std::lock_guard lk(ch->mu);
    // Comparing the pointer as well as the tag matters: the tag may have been cancelled and taken
    // by a new consumer, and the old worker must not deliver under it.
    auto it = ch->consumers.find(cons->tag);
    if (it == ch->consumers.end() || it->second != cons) co_return base::Error("amqp: consumer cancelled");
    tag = ++ch->dtag;
    // Recorded before the frames are emitted, because the client may acknowledge the tag as soon
    // as it has read them.
    if (!cons->noAck) ch->unacked.add(tag, delivery{m.Seq, attempt, cons});
  }
  const auto section = deliveryProps(m.Headers);
  const deliverMethod meth(cons->tag, tag, attempt > 1, m.Subject);
  if (!c->emit([&](std::string& out) { c->appendContent(out, ch->id, meth.view(), section, m.Body); }))
    co_return base::Error("amqp: connection closed");
  // With noAck the client sends no acknowledgement, so the message is settled once it is queued
  // for output, not once the client has received it.
  if (cons->noAck && cons->sess) cons->sess->Ack(cons->wid, m.Seq, attempt);
  // The check follows the send, so the limit is soft: one delivery may push the queue past 4 MiB,
  // and the worker's callback then stays open until there is room.
  if (!c->hasRoom(outLimit) && !co_await c->waitRoom(outLimit)) co_return base::Error("amqp: connection closed");
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> conn::onBasic(std::shared_ptr<channel> ch, methodView m) {
  rd r(m.args);
  switch (m.meth) {
    case mBasicPublish: {
      (void)r.shortInt();
      // The method frame carries no content. The publish is parked in ch->pub, where onHeader and
      // onBody add the properties and the body before completePublish takes it.
      pendingPub p;
      p.exchange = r.shortstr();
      p.routingKey = r.shortstr();
      p.mandatory = r.bit();
      if (!validName(p.exchange) || !validName(p.routingKey)) {
        sendChanClose(ch->id, preconditionFailed, "PRECONDITION_FAILED - invalid UTF-8 in name or routing key",
                      m.cls, m.meth);
        co_return base::Ok();
      }
      ch->pub = std::move(p);
      co_return base::Ok();
    }
    case mBasicQos: {
      (void)r.longInt();
      // onConsume reads this value when it grants credit, so nothing here changes the credit of
      // consumers that are already attached.
      ch->prefetch = r.shortInt();
      send(ch->id, clsBasic, mBasicQosOk, {});
      co_return base::Ok();
    }
    case mBasicConsume: co_return co_await onConsume(ch, m);
    case mBasicCancel: {
      auto tag = r.shortstr();
      bool noWait = r.bit();
      cancelConsumer(*ch, tag);
      if (!noWait) {
        wr w;
        w.shortstr(tag);
        send(ch->id, clsBasic, mBasicCancelOk, w.bytes());
      }
      co_return base::Ok();
    }
    case mBasicGet: {
      (void)r.shortInt();
      auto queue = r.shortstr();
      bool noAck = r.bit();
      if (!validName(queue)) {
        sendChanClose(ch->id, preconditionFailed, "PRECONDITION_FAILED - invalid UTF-8 in name or routing key",
                      m.cls, m.meth);
        co_return base::Ok();
      }
      co_return co_await basicGet(ch, std::move(queue), noAck);
    }
    case mBasicAck: {
      auto tag = r.longlong();
      bool multiple = r.bit();
      settle(*ch, tag, multiple, true, false);
      co_return base::Ok();
    }
    // Reject is Nack for a single tag, so it goes through settle with multiple false.
    case mBasicReject: {
      auto tag = r.longlong();
      bool requeue = r.bit();
      settle(*ch, tag, false, false, requeue);
      co_return base::Ok();
    }
    case mBasicNack: {
      auto tag = r.longlong();
      bool multiple = r.bit();
      bool requeue = r.bit();
      settle(*ch, tag, multiple, false, requeue);
      co_return base::Ok();
    }
    case mBasicRecover: {
      recoverChannel(*ch);
      send(ch->id, clsBasic, mBasicRecoverOk, {});
      co_return base::Ok();
    }
    default: co_return base::Ok();
  }
}

// ---------------------------------------------------------------------------------------
// Publishing

asio::awaitable<base::Result<void>> conn::onHeader(const frame& f) {
  auto ch = chan(f.channel);
  // The fixed part of a content header is 12 bytes: class and weight (4), then the body size (8).
  // The properties follow. A header without a pending publish, or one that is too short, is
  // ignored.
  if (!ch->pub || f.payload.size() < 12) co_return base::Ok();
  rd r(f.payload.substr(4, 8));
  ch->pub->bodySize = r.longlong();
  ch->pub->p = parseProps(f.payload.substr(12));
  ch->pub->haveHeader = true;
  // The size is only the client's claim, so memory is reserved for it only within the limit.
  if (ch->pub->bodySize <= maxKeptBody) ch->pub->body.reserve(ch->pub->bodySize);
  // No body frame follows an empty body, so onBody would not get the chance to complete this
  // publish.
  if (ch->pub->bodySize == 0) co_await completePublish(ch);
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> conn::onBody(const frame& f) {
  auto ch = chan(f.channel);
  if (!ch->pub) co_return base::Ok();
  auto& p = *ch->pub;
  p.received += f.payload.size();
  // A body larger than any topic accepts is counted but not kept: it can only be refused.
  if (p.bodySize <= maxKeptBody) p.body.append(f.payload);
  // Completion goes by the bytes counted, not by the bytes kept, so an oversized publish ends here
  // as well and can be answered.
  if (p.received >= p.bodySize) co_await completePublish(ch);
  co_return base::Ok();
}

// Hands the channel's completed publishes to the broker as they come, as many at a time as
// have gathered (up to maxPubBatch), without waiting for them to land: the topic's writer
// merges whatever is queued at it into its next landing.
asio::awaitable<void> publisherTask(std::shared_ptr<conn> c, std::shared_ptr<channel> ch) {
  for (;;) {
    // ch->taken counts the jobs at the front of ch->order that have been handed over; those from
    // that index on are still waiting.
    while (ch->taken == ch->order.size()) {
      if (ch->closed) {
        // Tells confirmTask that no further take will come; without the wake it could sleep on
        // after the channel has closed.
        ch->handing = false;
        ch->landWake.notifyOne();
        co_return;
      }
      co_await ch->pubWake.wait();
    }
    std::vector<pubJob*> jobs;
    // With 300 jobs waiting and taken at 0, the first round hands over 256 and the next one the
    // remaining 44.
    const auto end = std::min(ch->order.size(), ch->taken + maxPubBatch);
    jobs.reserve(end - ch->taken);
    for (auto i = ch->taken; i < end; ++i) jobs.push_back(&ch->order[i]);
    // Set before the await: while this task is suspended, answerPublishes may remove finished jobs
    // from the front and lower the count by one for each.
    ch->taken = end;
    ch->landing.push_back(co_await c->handPublishes(std::move(jobs)));
    ch->landWake.notifyOne();
  }
}

// Waits for each handed take to land, in the order they were handed, and answers the
// publishes that are then done (confirms go out in publish order).
asio::awaitable<void> confirmTask(std::shared_ptr<conn> c, std::shared_ptr<channel> ch) {
  for (;;) {
    while (ch->landing.empty()) {
      // A closed channel is not enough to stop: a take still being handed over holds pointers into
      // ch->order, so its jobs must stay until it has landed.
      if (ch->closed && !ch->handing) {
        c->answerPublishes(ch);
        co_return;
      }
      co_await ch->landWake.wait();
    }
    co_await c->finishPublishes(ch->landing.front());
    // This marks every job of the take, including those that had no topic to land in, such as
    // unroutable ones and those delivered to ephemeral queues.
    for (auto* j : ch->landing.front().jobs) j->done = true;
    ch->landing.pop_front();
    c->answerPublishes(ch);
  }
}

asio::awaitable<void> conn::completePublish(std::shared_ptr<channel> ch) {
  // Moved out before the first suspension, which leaves ch->pub free for the channel's next
  // publish.
  auto p = std::move(*ch->pub);
  ch->pub.reset();
  // Publishes leave in order and are answered in order; a client that keeps thousands out
  // waits here, like one that waits for each confirm.
  while (ch->order.size() >= maxOutstanding && !ch->closed) {
    co_await ch->answered.wait();
  }
  // The channel may have closed during the wait, in which case the publish is dropped without an
  // answer.
  if (ch->closed) co_return;
  auto& job = ch->order.emplace_back();
  job.exchange = std::move(p.exchange);
  job.routingKey = std::move(p.routingKey);
  job.mandatory = p.mandatory;
  // The body was not kept in this case; the flag makes handPublishes fail the job at its first
  // usable target.
  job.tooBig = p.bodySize > maxKeptBody;
  job.headers = p.p.toJSON();
  job.body = std::move(p.body);
  // The parsed properties are needed again only if the message goes back in a Basic.Return.
  if (job.mandatory) job.p = std::move(p.p);
  // Numbered in the same step that queues the job, so confirm tags follow the order of ch->order.
  // Outside confirm mode the tag stays 0, and answerPublishes then sends no confirm.
  if (ch->confirm) job.tag = ++ch->confirmN;
  if (!ch->publishing) {
    // The two tasks are started once, by the first publish. handing is set before confirmTask can
    // run, or it could take an early close for the end of the work. The publisher looks at the
    // queue before it sleeps, so it needs no wake here.
    ch->publishing = true;
    ch->handing = true;
    base::Spawn(sock_.get_executor(), publisherTask(shared_from_this(), ch), "amqp publisher");
    base::Spawn(sock_.get_executor(), confirmTask(shared_from_this(), ch), "amqp confirms");
  } else {
    ch->pubWake.notifyOne();
  }
}

asio::awaitable<handedPubs> conn::handPublishes(std::vector<pubJob*> take) {
  handedPubs h;
  h.jobs = std::move(take);
  const auto& jobs = h.jobs;
  // Messages bound for the same topic travel together; a take nearly always has one topic.
  struct topicBatch {
    std::string topic;
    std::vector<broker::Msg> msgs;
    std::vector<pubJob*> from;
  };
  std::vector<topicBatch> batches;
  std::vector<bindingRec> targets;
  const std::string* lastExchange = nullptr;
  const std::string* lastKey = nullptr;
  for (auto* job : jobs) {
    // Consecutive publishes to one destination share one routing.
    if (!lastExchange || *lastExchange != job->exchange || *lastKey != job->routingKey) {
      targets.clear();
      if (job->exchange.empty()) {
        // The default exchange routes straight to the queue named by the routing key. A name that
        // cannot be made into a topic becomes an empty one, which the loop below skips, leaving
        // the job unrouted.
        targets.push_back({job->routingKey, sanitizeName(job->routingKey).value_or(""), job->routingKey});
      } else {
        targets = srv->routeTargets(vhost, job->exchange, job->routingKey);
      }
      lastExchange = &job->exchange;
      lastKey = &job->routingKey;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& t = targets[i];
      if (auto eq = srv->lookupEphemeral(vhost, t.queue)) {
        if (job->tooBig) {
          job->failed = true;
          continue;
        }
        // Delivery to an ephemeral queue is counted as routed at once; for a topic that waits for
        // the result in finishPublishes.
        eq->deliver(ephMsg{job->routingKey, job->headers, job->body}, *srv->log());
        ++job->routed;
        continue;
      }
      if (t.topic.empty()) continue;
      if (job->tooBig) {
        // An oversized job fails only where it has a target, so one that routes nowhere is not
        // marked failed.
        job->failed = true;
        continue;
      }
      auto it = std::find_if(batches.begin(), batches.end(), [&](const topicBatch& b) { return b.topic == t.topic; });
      if (it == batches.end()) {
        it = batches.insert(batches.end(), topicBatch{t.topic, {}, {}});
        it->msgs.reserve(jobs.size());
        it->from.reserve(jobs.size());
      }
      auto& m = it->msgs.emplace_back();
      m.Subject = job->routingKey;
      m.Headers = job->headers;
      // The last target takes the body; earlier ones (and a Basic.Return) copy it.
      if (i + 1 == targets.size() && !job->mandatory) {
        m.Body = std::move(job->body);
      } else {
        m.Body = job->body;
      }
      // from runs parallel to msgs, so result i of the batch belongs to from[i]. A job with
      // several targets appears once for each.
      it->from.push_back(job);
    }
  }
  // One deadline of 10 seconds covers all the batches of the take together, not each one.
  auto ctx = base::Ctx::Background().WithTimeout(10s);
  for (auto& b : batches) {
    auto& part = h.parts.emplace_back();
    part.pending = co_await srv->broker()->HandBatch(ctx, vhost, b.topic, std::move(b.msgs));
    part.from = std::move(b.from);
  }
  co_return h;
}

asio::awaitable<void> conn::finishPublishes(handedPubs& h) {
  auto ctx = base::Ctx::Background().WithTimeout(10s);
  for (auto& part : h.parts) {
    auto res = co_await srv->broker()->WaitBatch(ctx, std::move(part.pending));
    for (std::size_t i = 0; i < res.size(); ++i) {
      auto* job = part.from[i];
      if (res[i]) {
        // A job may reach several topics. If one lands and another fails, routed is 1 and failed
        // is true: the publisher gets a Nack but no Basic.Return.
        ++job->routed;
      } else if (res[i].error().message().find("no topic") == std::string::npos) {
        job->failed = true;
      }
    }
  }
}

void conn::answerPublishes(const std::shared_ptr<channel>& ch) {
  if (ch->closed) {
    // Nobody is told any more. Jobs a publisher task still holds stay until it is done.
    while (!ch->order.empty() && ch->order.front().done) {
      ch->order.pop_front();
      --ch->taken;
    }
    // Jobs from taken on were not handed to the broker, and no task holds a pointer to them, so
    // they can go at once.
    ch->order.erase(ch->order.begin() + static_cast<std::ptrdiff_t>(ch->taken), ch->order.end());
    // Wakes a completePublish that waits for room, which then sees the closed channel and gives
    // up.
    ch->answered.notifyAll();
    return;
  }
  std::size_t answered = 0;
  emit([&](std::string& out) {
    // Stops at the first unfinished job, even if later ones are done, so answers keep publish
    // order. A return is written before the confirm of the same publish, as AMQP requires.
    while (!ch->order.empty() && ch->order.front().done) {
      auto& job = ch->order.front();
      if (job.mandatory && job.routed == 0) {
        wr w;
        w.shortInt(noRoute);
        w.shortstr("NO_ROUTE");
        w.shortstr(job.exchange);
        w.shortstr(job.routingKey);
        appendContent(out, ch->id, method(clsBasic, mBasicReturn, w.bytes()), job.p.write(), job.body);
      }
      if (job.tag != 0) appendConfirm(out, ch->id, job.tag, job.failed);
      ch->order.pop_front();
      --ch->taken;
      ++answered;
    }
  });
  // Room has appeared in ch->order, so a publish held back by maxOutstanding can go on.
  if (answered > 0) ch->answered.notifyAll();
}

// ---------------------------------------------------------------------------------------
// Consumers

asio::awaitable<base::Result<void>> conn::onConsume(std::shared_ptr<channel> ch, methodView m) {
  rd r(m.args);
  (void)r.shortInt();
  auto queue = r.shortstr();
  auto tag = r.shortstr();
  (void)r.bit();
  bool noAck = r.bit();
  (void)r.bit();
  bool noWait = r.bit();
  if (!validName(queue) || !validName(tag)) {
    sendChanClose(ch->id, preconditionFailed, "PRECONDITION_FAILED - invalid UTF-8 in name or routing key", m.cls,
                  m.meth);
    co_return base::Ok();
  }
  // A client may leave the tag empty; it learns the generated one from ConsumeOk.
  if (tag.empty()) tag = "ctag-" + randHex(6);
  bool reused = false;
  {
    std::lock_guard lk(ch->mu);
    reused = ch->consumers.contains(tag);
  }
  if (reused) {
    // Two consumers under one tag could never be told apart by Cancel or by deliveries.
    sendChanClose(ch->id, notAllowed, "NOT_ALLOWED - attempt to reuse consumer tag", m.cls, m.meth);
    co_return base::Ok();
  }
  auto okArgs = [&] {
    wr w;
    w.shortstr(tag);
    return w.bytes();
  };
  if (auto eq = srv->lookupEphemeral(vhost, queue)) {
    // An exclusive queue can be consumed only through the connection that owns it.
    if (eq->exclusive && eq->owner != this) {
      sendChanClose(ch->id, resourceLocked, "RESOURCE_LOCKED - exclusive queue owned by another connection", m.cls,
                    m.meth);
      co_return base::Ok();
    }
    auto cons = std::make_shared<consumer>();
    cons->tag = tag;
    cons->queue = queue;
    cons->noAck = noAck;
    cons->eph = eq;
    {
      std::lock_guard lk(ch->mu);
      ch->consumers[tag] = cons;
    }
    // Sent before attachConsumer, so the client learns the tag before anything that the attach
    // sets off.
    if (!noWait) send(ch->id, clsBasic, mBasicConsumeOk, okArgs());
    eq->attachConsumer(shared_from_this(), ch, cons);
    co_return base::Ok();
  }
  auto topic = sanitizeName(queue);
  if (!topic) {
    sendChanClose(ch->id, notFound, "NOT_FOUND - no queue", m.cls, m.meth);
    co_return base::Ok();
  }
  auto cons = std::make_shared<consumer>();
  cons->tag = tag;
  cons->queue = queue;
  cons->topic = *topic;
  cons->wid = "amqp-" + randHex(6);
  cons->noAck = noAck;
  std::weak_ptr<channel> wch = ch;
  // The callback owns the consumer but refers to the channel weakly, so a worker of the broker
  // does not hold a closed channel in memory.
  broker::SendFunc sendFn = [wch, cons](const broker::Msg& msg, int attempt, const std::string&) {
    return pushDelivery(wch, cons, msg, attempt);
  };
  // Record the consumer first so the first deliveries find it; it is dropped again when
  // the attach fails.
  {
    std::lock_guard lk(ch->mu);
    ch->consumers[tag] = cons;
  }
  // Every argument is a named value: g++ 12 mishandles temporaries inside a co_await.
  auto actx = base::Ctx::Background().WithTimeout(10s);
  broker::CloseFunc closeFn = [] {};
  auto s = co_await srv->broker()->Attach(actx, vhost, *topic, "amqp", true, "earliest", "", cons->wid,
                                          std::move(sendFn), std::move(closeFn));
  if (!s) {
    {
      std::lock_guard lk(ch->mu);
      ch->consumers.erase(tag);
    }
    // The error is sent after the consumer has been erased, so the tag does not stay occupied by a
    // consumer without a session.
    sendChanClose(ch->id, notFound, "NOT_FOUND - " + s.error().message(), m.cls, m.meth);
    co_return base::Ok();
  }
  // Stored before credit is granted, because pushDelivery acknowledges noAck messages through this
  // session. A prefetch of 0, which AMQP defines as no limit, is turned into a credit of 256.
  cons->sess = *s;
  if (!noWait) send(ch->id, clsBasic, mBasicConsumeOk, okArgs());
  (*s)->Credit(cons->wid, ch->prefetch == 0 ? 256 : ch->prefetch);
  co_return base::Ok();
}

void conn::cancelConsumer(channel& ch, const std::string& tag) {
  std::shared_ptr<consumer> cons;
  {
    std::lock_guard lk(ch.mu);
    auto it = ch.consumers.find(tag);
    if (it == ch.consumers.end()) return;
    // Erasing the entry under the lock is what stops deliveries: from then on pushDelivery finds
    // no consumer under this tag. The worker and the queue are released afterwards, without the
    // lock.
    cons = std::move(it->second);
    ch.consumers.erase(it);
  }
  if (cons->sess) cons->sess->RemoveWorker(cons->wid);
  // A true result from detachConsumer means that the queue itself must go too.
  if (cons->eph && cons->eph->detachConsumer()) srv->dropEphemeral(cons->eph->key);
}

void conn::settle(channel& ch, std::uint64_t tag, bool multiple, bool ack, bool requeue) {
  // A scratch list kept on the channel, so that each acknowledgement need not allocate a new one.
  auto& taken = ch.settling;
  taken.clear();
  {
    std::lock_guard lk(ch.mu);
    // The lock covers only the removal from unacked. The session is called without it, since
    // pushDelivery takes the same mutex on the broker's task.
    ch.unacked.take(tag, multiple, taken);
  }
  for (auto& d : taken) {
    if (!d.cons || !d.cons->sess) continue;
    // A rejection without requeue is an Ack to the broker: the message is finished with, not
    // offered again.
    if (ack || !requeue) {
      d.cons->sess->Ack(d.cons->wid, d.seq, d.attempt);
    } else {
      d.cons->sess->Nack(d.cons->wid, d.seq, d.attempt);
    }
    // The worker of a Basic.Get was made for this one message and has no further use.
    if (d.cons->isGet) d.cons->sess->RemoveWorker(d.cons->wid);
  }
  // Drops the references to the consumers now rather than at the next settle.
  taken.clear();
}

void conn::recoverChannel(channel& ch) {
  std::vector<delivery> taken;
  {
    std::lock_guard lk(ch.mu);
    ch.unacked.takeAll(taken);
  }
  for (auto& d : taken) {
    if (!d.cons || !d.cons->sess) continue;
    d.cons->sess->Nack(d.cons->wid, d.seq, d.attempt);
    // A Basic.Get worker would otherwise stay attached with the credit the Nack gave back
    // and swallow a message nobody asked for.
    if (d.cons->isGet) d.cons->sess->RemoveWorker(d.cons->wid);
  }
}

// ---------------------------------------------------------------------------------------
// Basic.Get

namespace {
// The meeting point of a Basic.Get, which waits on the connection's strand, and the broker's
// sender task, which brings the message. mu guards m, attempt and closed; the timer is touched
// only on the strand.
struct getSlot {
  explicit getSlot(const asio::any_io_executor& ex) : wait(ex) {}
  std::mutex mu;
  std::optional<broker::Msg> m;
  int attempt = 1;
  bool closed = false;  // the wait is over; later deliveries stay with the worker until removed
  asio::steady_timer wait;  // on the connection's strand; cancelled when the message arrives
};

asio::awaitable<base::Result<void>> takeIntoSlot(std::shared_ptr<getSlot> slot, const broker::Msg& m, int attempt) {
  {
    std::lock_guard lk(slot->mu);
    // The first message wins. One that arrives after the wait has ended, or after another, is left
    // unacknowledged with the worker.
    if (slot->closed || slot->m) co_return base::Ok();
    slot->m = m;
    slot->attempt = attempt;
  }
  // The timer is not safe to use from two threads, so the cancel is posted to the strand where
  // basicGet waits on it.
  asio::post(slot->wait.get_executor(), [slot] { slot->wait.cancel(); });
  co_return base::Ok();
}

// The callback of a keeper, which is given no credit here and so expects no messages.
asio::awaitable<base::Result<void>> discard() { co_return base::Ok(); }
}  // namespace

// Returns the channel's standing worker on the topic, attaching it at the first Get. Each Get
// attaches and removes a worker of its own; the keeper stays attached between them and is found
// again through ch->gets.
asio::awaitable<base::Result<getKeeper>> conn::ensureKeeper(std::shared_ptr<channel> ch, std::string topic) {
  if (auto it = ch->gets.find(topic); it != ch->gets.end()) co_return it->second;
  getKeeper k;
  k.wid = "amqpkeep-" + randHex(6);
  auto actx = base::Ctx::Background().WithTimeout(8s);
  broker::SendFunc sendFn = [](const broker::Msg&, int, const std::string&) { return discard(); };
  broker::CloseFunc closeFn = [] {};
  auto s = co_await srv->broker()->Attach(actx, vhost, topic, "amqp", true, "earliest", "", k.wid, std::move(sendFn),
                                          std::move(closeFn));
  if (!s) co_return s.error();
  k.sess = *s;
  // The channel may have closed while the attach was awaited. Storing the keeper then would leave
  // its worker attached, so it is removed instead.
  if (ch->closed) {
    k.sess->RemoveWorker(k.wid);
    co_return base::Error("channel closed");
  }
  ch->gets[topic] = k;
  co_return k;
}

asio::awaitable<base::Result<void>> conn::basicGet(std::shared_ptr<channel> ch, std::string queue, bool noAck) {
  // Basic.GetEmpty has a single reserved short string as its argument; the one zero byte is its
  // length.
  auto empty = [&] { send(ch->id, clsBasic, mBasicGetEmpty, std::string(1, '\0')); };
  if (auto eq = srv->lookupEphemeral(vhost, queue)) {
    if (eq->exclusive && eq->owner != this) {
      sendChanClose(ch->id, resourceLocked, "RESOURCE_LOCKED - exclusive queue owned by another connection",
                    clsBasic, mBasicGet);
      co_return base::Ok();
    }
    auto msg = eq->getOne();
    if (!msg) {
      empty();
      co_return base::Ok();
    }
    std::uint64_t tag;
    {
      std::lock_guard lk(ch->mu);
      // The tag comes from the same counter as every other delivery on the channel, but no unacked
      // entry is made, so a later Ack for it finds nothing to settle.
      tag = ++ch->dtag;
    }
    emit([&](std::string& out) {
      appendContent(out, ch->id, getOkArgs(tag, false, msg->subject), propsFromJSON(msg->headers).write(), msg->body);
    });
    co_return base::Ok();
  }
  auto topic = sanitizeName(queue);
  if (!topic) {
    empty();
    co_return base::Ok();
  }
  auto keeper = co_await ensureKeeper(ch, *topic);
  // To the client a failed attach looks like an empty queue: the channel stays open.
  if (!keeper) {
    empty();
    co_return base::Ok();
  }
  auto slot = std::make_shared<getSlot>(sock_.get_executor());
  auto cons = std::make_shared<consumer>();
  cons->queue = *topic;
  cons->topic = *topic;
  cons->wid = "amqpget-" + randHex(6);
  cons->isGet = true;
  cons->noAck = noAck;
  auto actx = base::Ctx::Background().WithTimeout(8s);
  broker::SendFunc sendFn = [slot](const broker::Msg& m, int attempt, const std::string&) {
    return takeIntoSlot(slot, m, attempt);
  };
  broker::CloseFunc closeFn = [] {};
  auto s = co_await srv->broker()->Attach(actx, vhost, *topic, "amqp", true, "earliest", "", cons->wid,
                                          std::move(sendFn), std::move(closeFn));
  if (!s) {
    empty();
    co_return base::Ok();
  }
  cons->sess = *s;
  // A credit of one asks for the single message that this Get may take.
  cons->sess->Credit(cons->wid, 1);
  std::optional<broker::Msg> got;
  int attempt = 1;
  // An absolute limit for the whole wait: a wake-up without a message re-arms the timer for the
  // same moment, so the Get does not wait longer.
  const auto until = std::chrono::steady_clock::now() + 400ms;
  for (;;) {
    {
      std::lock_guard lk(slot->mu);
      if (slot->m || std::chrono::steady_clock::now() >= until) {
        // Closing and taking the message happen under one lock, so a delivery either gets in
        // before this point or sees closed.
        slot->closed = true;
        got = std::move(slot->m);
        attempt = slot->attempt;
        break;
      }
    }
    // No wake-up is lost: the posted cancel runs on this strand, and the coroutine does not give
    // it up between the check above and the wait. A message that came earlier was already seen by
    // the check.
    slot->wait.expires_at(until);
    (void)co_await slot->wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!got) {
    // Without this the unused credit would draw in a message after the client had been told that
    // the queue is empty.
    cons->sess->RemoveWorker(cons->wid);
    empty();
    co_return base::Ok();
  }
  std::uint64_t tag;
  {
    std::lock_guard lk(ch->mu);
    tag = ++ch->dtag;
    // The entry keeps the consumer, and with it the session, for settle or recoverChannel, which
    // also remove the worker. With noAck both steps happen below instead.
    if (!noAck) ch->unacked.add(tag, delivery{got->Seq, attempt, cons});
  }
  emit([&](std::string& out) {
    appendContent(out, ch->id, getOkArgs(tag, attempt > 1, got->Subject), deliveryProps(got->Headers), got->Body);
  });
  if (noAck) {
    cons->sess->Ack(cons->wid, got->Seq, attempt);
    cons->sess->RemoveWorker(cons->wid);
  }
  co_return base::Ok();
}

}  // namespace ravo::amqp
