#include "broker/writer.hpp"

#include "base/format.hpp"

#include <chrono>
#include <optional>

namespace ravo::broker {

namespace {
const std::vector<std::string> kColumns = {"entity", "ts", "subject", "headers", "body", "idem_key"};

// The engine answered the batch's statement with an error of its own: nothing of the batch
// was stored and the connection is fine. (A lost connection or a deadline says nothing of
// what was stored and carries no SQLSTATE.) The builder's own refusal of a row is the same
// kind: nothing was sent.
bool refusedWhole(const base::Error& e) {
  const auto& msg = e.message();
  return msg.find("(SQLSTATE ") != std::string::npos || msg.rfind("ravodb: insert", 0) == 0;
}
}  // namespace

topicWriter::topicWriter(std::string vhost, std::string topic, ravodb::Config cfg, std::shared_ptr<Counters> counters,
                         std::function<bool(const topicWriter*)> reap, LandedFunc landed, Options opts)
    : vhost_(std::move(vhost)),
      topic_(std::move(topic)),
      table_("q_" + topic_),
      cfg_(std::move(cfg)),
      counters_(std::move(counters)),
      reap_(std::move(reap)),
      landed_(std::move(landed)),
      opts_(std::move(opts)) {}

void topicWriter::start(const asio::any_io_executor& ex) {
  home_ = ex;
  // The task owns a reference: a reaped or retired writer lives until its task has ended.
  base::Spawn(base::MakeStrand(ex), run(shared_from_this()), "topic writer");
}

void topicWriter::stop() {
  batch waiting;
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    quit_ = true;
    waiting.assign(in_.begin(), in_.end());
    waiting.insert(waiting.end(), landing_.begin(), landing_.end());
  }
  for (auto& r : waiting) r->done.NotifyAll();
  space_.NotifyAll();
  wake_.NotifyAll();
  settled_.NotifyAll();
}

bool topicWriter::busy() const {
  std::lock_guard lk(mu_);
  return !quit_ && (!in_.empty() || !landing_.empty());
}

asio::awaitable<base::Result<PubResult>> topicWriter::publish(const base::Ctx& ctx, Msg& m) {
  auto req = std::make_shared<pubReq>();
  const auto cap = static_cast<std::size_t>(opts_.maxBatch);
  for (;;) {
    auto seen = space_.Epoch();
    {
      std::lock_guard lk(mu_);
      if (quit_) co_return base::Errorf("topic %q was retired: %w", topic_, ErrWriterRetired);
      if (in_.size() < cap) {
        req->m = std::move(m);
        in_.push_back(req);
        break;
      }
    }
    // A full queue holds the publisher back rather than growing memory.
    RAVO_CO_TRY(co_await space_.WaitSince(ctx, seen));
  }
  wake_.NotifyOne();
  for (;;) {
    auto seen = req->done.Epoch();
    {
      std::lock_guard lk(mu_);
      if (req->answered) co_return req->resp;
      if (quit_) {
        // A copy: the task may still be reading the message for a landing of its own (it
        // only reads it, as this does).
        m = req->m;
        co_return base::Errorf("topic %q was retired mid-publish: %w", topic_, ErrWriterRetired);
      }
    }
    RAVO_CO_TRY(co_await req->done.WaitSince(ctx, seen));
  }
}

asio::awaitable<topicWriter::handed> topicWriter::hand(const base::Ctx& ctx, std::vector<Msg>& ms,
                                                      std::size_t from) {
  // Each message moves into its request only as the queue takes it: what was never handed
  // over stays in ms for the caller.
  handed h;
  h.reqs.reserve(ms.size() - from);
  for (std::size_t i = from; i < ms.size(); ++i) h.reqs.push_back(std::make_shared<pubReq>());
  const auto cap = static_cast<std::size_t>(opts_.maxBatch);
  while (h.n < h.reqs.size()) {
    auto seen = space_.Epoch();
    {
      std::lock_guard lk(mu_);
      if (quit_) {
        h.stopped = base::Errorf("topic %q was retired: %w", topic_, ErrWriterRetired);
        break;
      }
      for (; h.n < h.reqs.size() && in_.size() < cap; ++h.n) {
        h.reqs[h.n]->m = std::move(ms[from + h.n]);
        in_.push_back(h.reqs[h.n]);
      }
    }
    wake_.NotifyOne();
    if (h.n == h.reqs.size()) break;
    if (auto w = co_await space_.WaitSince(ctx, seen); !w) {
      h.stopped = w.error();
      break;
    }
  }
  co_return h;
}

asio::awaitable<void> topicWriter::wait(const base::Ctx& ctx, handed& h, std::vector<base::Result<PubResult>>& res,
                                        std::size_t from) {
  if (h.n > 0) {
    const auto& last = h.reqs[h.n - 1];
    for (;;) {
      auto seen = last->done.Epoch();
      {
        std::lock_guard lk(mu_);
        if (last->answered) break;
        if (quit_) {
          h.stopped = base::Errorf("topic %q was retired mid-publish: %w", topic_, ErrWriterRetired);
          break;
        }
      }
      if (auto w = co_await last->done.WaitSince(ctx, seen); !w) {
        h.stopped = w.error();
        break;
      }
    }
  }
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < h.reqs.size(); ++i) {
    if (h.reqs[i]->answered) {
      res[from + i] = std::move(h.reqs[i]->resp);
    } else {
      res[from + i] = *h.stopped;
    }
  }
}

bool topicWriter::takeLocked(batch& b) {
  const auto cap = static_cast<std::size_t>(opts_.maxBatch);
  // landing_ follows b request by request (a lingering batch, taken over many wake-ups,
  // would copy it whole each time otherwise); the answer to the batch's last request
  // clears it.
  while (!in_.empty() && b.size() < cap) {
    landing_.push_back(in_.front());
    b.push_back(std::move(in_.front()));
    in_.pop_front();
  }
  return quit_;
}

void topicWriter::reply(const batch& b, const base::Result<ravodb::SyncStatus>& st, bool last) {
  const auto n = static_cast<std::int64_t>(b.size());
  {
    std::lock_guard lk(mu_);
    for (std::int64_t i = 0; i < n; ++i) {
      auto& r = *b[static_cast<std::size_t>(i)];
      r.answered = true;
      if (st) {
        r.resp = PubResult{st->Seq - n + 1 + i, st->Epoch};
      } else {
        r.resp = st.error();
      }
    }
    if (last) landing_.clear();
  }
  for (auto& r : b) r->done.NotifyAll();
}

asio::awaitable<void> topicWriter::landEach(std::shared_ptr<ravodb::Conn>& conn, const batch& b) {
  std::optional<base::Error> broken;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const batch one{b[i]};
    const bool last = i + 1 == b.size();
    if (broken) {
      // The connection broke on an earlier member: the rest fail with that, as the whole
      // batch would have.
      reply(one, *broken, last);
      continue;
    }
    std::int64_t ts = 0;
    auto st = co_await land(*conn, one, &ts);
    if (!st && !refusedWhole(st.error())) {
      conn->Close();
      conn.reset();
      broken = st.error();
      if (landed_) landed_(landing{0, 0, ts, one, false});
    } else if (st && landed_) {
      landed_(landing{st->Epoch, st->Seq, ts, one});
    }
    reply(one, st, last);
    if (st) counters_->Published += 1;
  }
}

asio::awaitable<void> topicWriter::run(std::shared_ptr<topicWriter> self) {
  co_await self->loop();
}

asio::awaitable<void> topicWriter::loop() {
  std::shared_ptr<ravodb::Conn> conn;
  for (;;) {
    // Wait for a request, quit or the idle timer.
    batch b;
    bool quit = false;
    for (;;) {
      auto seen = wake_.Epoch();
      {
        std::lock_guard lk(mu_);
        if (quit_) {
          quit = true;
          break;
        }
        if (!in_.empty()) {
          quit = takeLocked(b);
          break;
        }
      }
      auto idle = base::Ctx::Background().WithTimeout(opts_.writerIdle);
      if (co_await wake_.WaitSince(idle, seen)) continue;
      if (reap_(this)) {
        stop();
        quit = true;
        break;
      }
    }
    if (quit) break;
    space_.NotifyAll();

    if (opts_.batchPolicy == BatchPolicy::Linger) {
      // Keep collecting for up to the linger time after the first request.
      auto until = base::Ctx::Background().WithTimeout(opts_.linger);
      while (b.size() < static_cast<std::size_t>(opts_.maxBatch)) {
        auto seen = wake_.Epoch();
        {
          std::lock_guard lk(mu_);
          if (quit_) break;
          std::size_t had = b.size();
          takeLocked(b);
          if (b.size() != had) {
            space_.NotifyAll();
            continue;
          }
        }
        if (!co_await wake_.WaitSince(until, seen)) break;
      }
      std::lock_guard lk(mu_);
      if (quit_) break;
    }
    // Group commit needs no wait: whatever queues up during this landing is the next batch.

    if (!conn) {
      // Bounded, unlike a plain connect: an engine that accepts TCP but never answers would
      // otherwise hold this topic's writer (and every publisher behind it) forever.
      auto c = co_await ravodb::Connect(base::Ctx::Background().WithTimeout(opts_.landTimeout), cfg_);
      if (!c) {
        reply(b, base::Errorf("engine: %w", c.error()));
        settled_.NotifyAll();
        continue;
      }
      conn = std::move(*c);
    }
    std::int64_t ts = 0;
    auto st = co_await land(*conn, b, &ts);
    if (!st && b.size() > 1 && refusedWhole(st.error())) {
      // One member's data may have failed the statement for all: land them one by one, so
      // that only the faulty one fails.
      co_await landEach(conn, b);
      settled_.NotifyAll();
      continue;
    }
    reply(b, st);
    if (!st) {
      conn->Close();
      conn.reset();
      if (landed_ && !refusedWhole(st.error())) landed_(landing{0, 0, ts, b, false});
    } else if (landed_) {
      // After the answers: the publishers go on meanwhile. (An answered request's message
      // is never read or changed again by its publisher.)
      landed_(landing{st->Epoch, st->Seq - static_cast<std::int64_t>(b.size()) + 1, ts, b});
    }
    settled_.NotifyAll();
    if (st) counters_->Published += static_cast<std::int64_t>(b.size());
  }
  if (conn) conn->Close();
  settled_.NotifyAll();
}

asio::awaitable<base::Result<ravodb::SyncStatus>> topicWriter::land(ravodb::Conn& conn, const batch& b,
                                                                   std::int64_t* tsOut) {
  RAVO_CO_TRY_ASSIGN(auto ins, ravodb::NewInsert(table_, kColumns));
  const std::int64_t ts =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (tsOut) *tsOut = ts;
  std::size_t textBytes = 0;
  for (const auto& r : b) {
    textBytes += 2 * r->m.Body.size() + r->m.Subject.size() + r->m.Headers.size() + r->m.IdemKey.size() + 48;
  }
  ins.Reserve(textBytes);
  // One row of cells, refilled for each message: its strings keep their room, so a batch
  // allocates for its first rows only.
  ravodb::Cells row{ravodb::Text("m"), ts, std::string(), std::string(), ravodb::Bytes{}, std::string()};
  for (const auto& r : b) {
    std::get<std::string>(row[2]).assign(r->m.Subject);
    std::get<std::string>(row[3]).assign(r->m.Headers);
    std::get<ravodb::Bytes>(row[4]).data.assign(r->m.Body);
    std::get<std::string>(row[5]).assign(r->m.IdemKey);
    RAVO_CO_TRY(ins.Row(row));
  }
  co_return co_await conn.InsertSynced(base::Ctx::Background().WithTimeout(opts_.landTimeout), std::move(ins));
}

}  // namespace ravo::broker
