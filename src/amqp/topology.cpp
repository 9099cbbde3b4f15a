// Exchanges, bindings and routing; the durable part goes through the registry store.
#include "amqp/server.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"

#include <chrono>

namespace ravo::amqp {

using namespace std::chrono_literals;

namespace {

// Empty words count: "a..b" gives "a", "", "b" and "a." gives "a", "", while an empty string has
// no words at all. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// The same key indexes exchanges_, bindings_ and durableExch_, so its form must stay the same for
// all three.
std::string topoKey(const std::string& vhost, const std::string& name) { return vhost + "/" + name; }

base::Ctx storeCtx() { return base::Ctx::Background().WithTimeout(5s); }

}  // namespace

// Fills a table instead of backtracking, so the cost is bounded by pattern words times key words
// however many "#" there are. For "a.#" and "a", the end cell (2,1) is true, "#" taking no word
// makes (1,1) true, and "a" matching "a" makes (0,0) true.
bool topicMatch(std::string_view pattern, std::string_view key) {
  const auto p = words(pattern), k = words(key);
  const std::size_t np = p.size(), nk = k.size();
  // m[i][j]: pattern words from i match key words from j.
  std::vector<char> m((np + 1) * (nk + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> char& { return m[i * (nk + 1) + j]; };
  at(np, nk) = 1;
  // Runs backwards because a cell reads the row for i + 1 and, for "#", the cell at j + 1; both
  // must be final by then. Column nk stands for a used-up key, which only "#" can still match.
  for (std::size_t i = np; i-- > 0;) {
    for (std::size_t j = nk + 1; j-- > 0;) {
      if (p[i] == "#") {
        // Either "#" takes no word and the pattern moves on, or it swallows word j and stays in
        // place.
        at(i, j) = at(i + 1, j) || (j < nk && at(i, j + 1));
      } else if (j < nk && (p[i] == "*" || p[i] == k[j])) {
        at(i, j) = at(i + 1, j + 1);
      }
    }
  }
  return at(0, 0) != 0;
}

// The limit counts input characters, not bytes, and each character yields one ASCII byte.
// Different names can meet in one topic: "a.b" and "a-b" both give "a_b".
std::optional<std::string> sanitizeName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size() && chars < 58; ++chars) {
    // char may be signed, so without the cast bytes from 0x80 up could compare as negative, and
    // tolower is undefined for such values.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      char l = static_cast<char>(std::tolower(c));
      out.push_back((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' ? l : '_');
      ++i;
      continue;
    }
    // Two characters lower-case into ASCII letters: the Kelvin sign and the dotted capital I.
    if (name.substr(i, 3) == "\xE2\x84\xAA" || name.substr(i, 2) == "\xC4\xB0") {
      out.push_back(c == 0xE2 ? 'k' : 'i');
      i += c == 0xE2 ? 3 : 2;
      continue;
    }
    // Any other multi-byte character (or an invalid byte) is one "_". No lower-cased form of a
    // non-ASCII character is in a-z, 0-9 or "_", so only its length matters.
    std::size_t len = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Counts the lead byte plus the continuation bytes that really follow. C3 9C has len 2 and n
    // 2, so it is one "_"; a lone FF falls back to n = 1 and the next byte is read afresh.
    std::size_t n = 1;
    while (n < len && i + n < name.size() && (static_cast<unsigned char>(name[i + n]) & 0xC0) == 0x80) ++n;
    if (n != len || c >= 0xF8) n = 1;  // invalid sequence: just this byte
    out.push_back('_');
    i += n;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string randHex(std::size_t n) {
  auto b = base::RandomBytes(n);
  if (!b) return std::string(2 * n, '0');
  return base::HexEncode(*b);
}

// Memory changes before the first wait, so routing sees the exchange at once. The lock's block
// ends before co_await because the coroutine may resume on another thread, which must not unlock a
// mutex it did not lock. Declaring a known name again overwrites its type.
asio::awaitable<void> Server::declareExchange(std::string vhost, std::string name, std::string typ, bool durable) {
  if (name.empty()) co_return;
  {
    std::unique_lock lk(mu_);
    exchanges_[topoKey(vhost, name)] = typ;
    if (durable) durableExch_.insert(topoKey(vhost, name));
  }
  if (!durable || !st_) co_return;
  // A named record: g++ 12 destroys a braced temporary handed to a coroutine twice.
  store::AMQPExchange rec{vhost, name, typ, 0};
  auto ctx = storeCtx();
  auto r = co_await st_->SaveExchange(ctx, std::move(rec));
  if (!r) log_->Warn("amqp: persist durable exchange", {{"vhost", vhost}, {"exchange", name}, {"err", r.error()}});
}

asio::awaitable<void> Server::deleteExchange(std::string vhost, std::string name) {
  {
    std::unique_lock lk(mu_);
    const auto k = topoKey(vhost, name);
    exchanges_.erase(k);
    durableExch_.erase(k);
    // Left in place, the old bindings would start routing again once the name is redeclared.
    bindings_.erase(k);
  }
  if (!st_ || name.empty()) co_return;
  auto r = co_await st_->DeleteExchange(storeCtx(), vhost, name);
  if (!r) log_->Warn("amqp: remove durable exchange", {{"vhost", vhost}, {"exchange", name}, {"err", r.error()}});
}

// A binding is identified by queue and key within its exchange; a repeat changes nothing and is
// not stored again. Binding to an undeclared exchange is accepted, but routeTargets ignores it
// until the exchange exists.
asio::awaitable<void> Server::bindQueue(std::string vhost, std::string exchange, std::string queue, std::string topic,
                                        std::string key) {
  bool fresh = false, durable = false;
  {
    std::unique_lock lk(mu_);
    const auto k = topoKey(vhost, exchange);
    auto& list = bindings_[k];
    fresh = true;
    for (const auto& b : list) {
      if (b.queue == queue && b.key == key) fresh = false;
    }
    if (fresh) list.push_back({queue, topic, key});
    durable = durableExch_.contains(k);
  }
  if (!fresh || !durable || !st_) co_return;
  // The topic is not part of the stored record; LoadTopology works it out again from the queue
  // name, so a change to sanitizeName would move restored bindings to other topics.
  store::AMQPBinding rec{vhost, exchange, queue, key, 0};
  auto ctx = storeCtx();
  auto r = co_await st_->SaveBinding(ctx, std::move(rec));
  if (!r) {
    log_->Warn("amqp: persist durable binding",
               {{"vhost", vhost}, {"exchange", exchange}, {"queue", queue}, {"err", r.error()}});
  }
}

// Removes the record only when both queue and key match; other bindings of the same queue stay.
// The store is asked even if memory held no such binding.
asio::awaitable<void> Server::unbindQueue(std::string vhost, std::string exchange, std::string queue,
                                          std::string key) {
  {
    std::unique_lock lk(mu_);
    if (auto it = bindings_.find(topoKey(vhost, exchange)); it != bindings_.end()) {
      std::erase_if(it->second, [&](const bindingRec& b) { return b.queue == queue && b.key == key; });
    }
  }
  if (!st_) co_return;
  auto r = co_await st_->DeleteBinding(storeCtx(), vhost, exchange, queue, key);
  if (!r) {
    log_->Warn("amqp: remove durable binding",
               {{"vhost", vhost}, {"exchange", exchange}, {"queue", queue}, {"err", r.error()}});
  }
}

std::optional<std::string> Server::exchangeType(const std::string& vhost, const std::string& name) const {
  std::shared_lock lk(mu_);
  if (auto it = exchanges_.find(topoKey(vhost, name)); it != exchanges_.end()) return it->second;
  return std::nullopt;
}

// Returns copies, so the caller can use them after the shared lock is gone. An undeclared exchange
// or one without bindings gives an empty list.
std::vector<bindingRec> Server::routeTargets(const std::string& vhost, const std::string& exchange,
                                             const std::string& routingKey) const {
  std::vector<bindingRec> out;
  const auto k = topoKey(vhost, exchange);
  std::shared_lock lk(mu_);
  auto t = exchanges_.find(k);
  if (t == exchanges_.end()) return out;
  auto b = bindings_.find(k);
  if (b == bindings_.end()) return out;
  const std::string& typ = t->second;
  for (const auto& rec : b->second) {
    // Fanout ignores the key, direct needs an exact match, and topic treats the binding key as the
    // pattern. An exchange of another type routes nothing.
    bool match = typ == "fanout" || (typ == "direct" && rec.key == routingKey) ||
                 (typ == "topic" && topicMatch(rec.key, routingKey));
    if (!match) continue;
    bool seen = false;
    // A queue gets one copy per message: bound with both "a.*" and "#", it appears once for "a.b",
    // through whichever binding was added first.
    for (const auto& o : out) seen = seen || o.queue == rec.queue;
    if (!seen) out.push_back(rec);
  }
  return out;
}

// Both lists are fetched before anything is changed, so a failed read leaves memory as it was.
// Bindings are appended without a duplicate check, so a second run would list them twice.
asio::awaitable<void> Server::LoadTopology(base::Ctx ctx) {
  if (!st_) co_return;
  auto ex = co_await st_->ListExchanges(ctx, "");
  if (!ex) {
    log_->Warn("amqp: load durable exchanges", {{"err", ex.error()}});
    co_return;
  }
  auto bs = co_await st_->ListBindings(ctx, "");
  if (!bs) {
    log_->Warn("amqp: load durable bindings", {{"err", bs.error()}});
    co_return;
  }
  {
    std::unique_lock lk(mu_);
    for (const auto& e : *ex) {
      exchanges_[topoKey(e.Vhost, e.Name)] = e.Kind;
      durableExch_.insert(topoKey(e.Vhost, e.Name));
    }
    for (const auto& b : *bs) {
      auto topic = sanitizeName(b.Queue);
      if (!topic) continue;
      bindings_[topoKey(b.Vhost, b.Exchange)].push_back({b.Queue, *topic, b.Key});
    }
  }
  if (!ex->empty()) {
    log_->Info("amqp: durable topology restored",
               {{"exchanges", static_cast<std::int64_t>(ex->size())}, {"bindings", static_cast<std::int64_t>(bs->size())}});
  }
}

asio::awaitable<base::Result<void>> Server::ensureQueueTopic(base::Ctx ctx, std::string vhost, std::string topic) {
  if (!st_) co_return base::Error("no registry store");
  // A retention of zero or less falls back to 7 days.
  const std::int64_t days = retention_ > 0 ? retention_ : 7;
  auto r = co_await st_->CreateTopic(ctx, vhost, topic, days, "amqp queue");
  // Makes the call repeatable: an existing topic counts as success. This is recognised by the
  // error's text, so it depends on the store's wording.
  if (r || r.error().message().find("already exists") != std::string::npos) co_return base::Ok();
  co_return r.error();
}

}  // namespace ravo::amqp
