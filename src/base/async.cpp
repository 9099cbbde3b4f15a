/*
 * Spreads Asio work over several io_contexts, one thread each, and lets code holding nothing but
 * an executor find a sibling context. The constructor fills one ring of shards and installs it as
 * a service in each context; NextShard and ShardFor unwrap an executor to its io_context, look the
 * service up and pick from the ring by turn or by key. Spawn and Sleep build on this for
 * coroutines, with Spawn keeping its task registered while it is pending.
 */
#include "base/async.hpp"

#include "base/log.hpp"
#include "base/tasks.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

namespace ravo::base {

namespace detail {

// Holds plain pointers; the contexts belong to Runtime. The list is complete before a thread
// starts and only read afterwards, so the counter alone is atomic.
struct ShardRing {
  std::vector<asio::io_context*> shards;
  std::atomic<std::size_t> next{0};
  asio::io_context* Next() { return shards[next.fetch_add(1, std::memory_order_relaxed) % shards.size()]; }
  // With 4 shards, key 10 gives shard 2, or shard 3 when 2 is the one to avoid. With a single
  // shard, avoid cannot be honoured and that shard is returned.
  asio::io_context* At(std::size_t key, const asio::io_context* avoid) const {
    auto* at = shards[key % shards.size()];
    return at == avoid ? shards[(key + 1) % shards.size()] : at;
  }
};

}  // namespace detail

namespace {

// Tells NextShard which runtime an io_context belongs to.
class shardService final : public asio::execution_context::service {
 public:
  using key_type = shardService;
  static inline asio::execution_context::id id;
  // use_service needs this one; NextShard asks has_service first, so it never runs.
  explicit shardService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  shardService(asio::execution_context& ctx, std::shared_ptr<detail::ShardRing> ring)
      : asio::execution_context::service(ctx), ring_(std::move(ring)) {}
  asio::io_context* Next() const { return ring_ ? ring_->Next() : nullptr; }
  asio::io_context* At(std::size_t key, const asio::io_context* avoid) const {
    return ring_ ? ring_->At(key, avoid) : nullptr;
  }

 private:
  // Nothing to release here: the service keeps no pending handlers, only its share of the ring.
  void shutdown() override {}
  std::shared_ptr<detail::ShardRing> ring_;
};

}  // namespace

Runtime::Runtime(unsigned threads) : ring_(std::make_shared<detail::ShardRing>()) {
  unsigned n = threads != 0 ? threads : DefaultThreads();
  for (unsigned i = 0; i < n; ++i) {
    shards_.push_back(std::make_unique<shard>());
    ring_->shards.push_back(shards_.back().get());
    // Without a guard, run() would return as soon as a shard had no work, and its thread would
    // end.
    guards_.push_back(asio::make_work_guard(*shards_.back()));
  }
  for (auto& s : shards_) asio::make_service<shardService>(*s, ring_);
}

// hardware_concurrency() may report 0, hence the floor of 1.
unsigned Runtime::DefaultThreads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

// Rounds up: 15 hardware threads with cores = 4 give (15 + 3) / 4 = 4.
unsigned Runtime::OnePer(unsigned cores) {
  return std::max(1u, (std::thread::hardware_concurrency() + cores - 1) / std::max(1u, cores));
}

// Must not run on a shard's own thread, which cannot join itself.
Runtime::~Runtime() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Every shard drops its unrun handlers while all contexts still exist, since a handler on one
  // shard may own objects tied to another.
  for (auto& s : shards_) s->shutdown();
  shards_.clear();
}

void Runtime::Start() {
  // Repeated calls do nothing, so runBlocking can call this each time.
  if (!threads_.empty()) return;
  for (auto& s : shards_) threads_.emplace_back([io = s.get()] { io->run(); });
}

void Runtime::Stop() {
  guards_.clear();
  for (auto& s : shards_) s->stop();
}

// Lends the calling thread to the first shard until that shard stops. After Start two threads
// serve it, so ordering there needs a strand.
void Runtime::Join() { shards_[0]->run(); }

// Stays on the caller's io_context but drops its strand.
asio::any_io_executor ShardOf(const asio::any_io_executor& caller, const asio::any_io_executor& fallback) {
  if (auto* io = IoContextOf(caller)) return io->get_executor();
  return NextShard(fallback);
}

namespace {
// The shards of the Runtime ex's io_context belongs to; null for other contexts.
const shardService* shardsOf(const asio::any_io_executor& ex) {
  auto* io = IoContextOf(ex);
  // Asked first because use_service would otherwise add a ringless service to a foreign context.
  if (io == nullptr || !asio::has_service<shardService>(*io)) return nullptr;
  return &asio::use_service<shardService>(*io);
}
}  // namespace

asio::any_io_executor NextShard(const asio::any_io_executor& ex) {
  const auto* shards = shardsOf(ex);
  auto* next = shards != nullptr ? shards->Next() : nullptr;
  return next != nullptr ? next->get_executor() : ex;
}

asio::any_io_executor ShardFor(const asio::any_io_executor& ex, std::string_view key,
                               const asio::any_io_executor& avoid) {
  const auto* shards = shardsOf(ex);
  const auto* aside = avoid ? IoContextOf(avoid) : nullptr;
  auto* at = shards != nullptr ? shards->At(std::hash<std::string_view>{}(key), aside) : nullptr;
  return at != nullptr ? at->get_executor() : ex;
}

// Matches exact executor types, so any other kind, or an empty executor, gives null.
asio::io_context* IoContextOf(const asio::any_io_executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (const auto* e = ex.target<IoEx>()) return &e->context();
  if (const auto* s = ex.target<asio::strand<IoEx>>()) return &s->get_inner_executor().context();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return IoContextOf(s->get_inner_executor());
  return nullptr;
}

asio::any_io_executor MakeStrand(const asio::any_io_executor& ex) {
  // Built on the bare context, so when ex is itself a strand the new one is independent of it.
  if (auto* io = IoContextOf(ex)) return asio::make_strand(io->get_executor());
  return asio::make_strand(ex);
}

namespace {

// Keeps a task listed until its completion handler runs or is destroyed unrun (a runtime
// stopped under it), whichever comes first.
class taskListing {
 public:
  explicit taskListing(std::string name) : e_(detail::RegisterTask(std::move(name))) {}
  // Asio moves handlers around; emptying the source leaves exactly one owner to unregister the
  // entry.
  taskListing(taskListing&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
  taskListing& operator=(taskListing&&) = delete;
  ~taskListing() {
    if (e_) detail::UnregisterTask(e_);
  }
  const std::string& name() const { return detail::TaskName(e_); }

 private:
  detail::TaskEntry* e_;
};

}  // namespace

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [listing = taskListing(std::move(name))](std::exception_ptr ep) {
    // A null pointer means the task ended normally. Exceptions are logged and stop here; one
    // escaping the handler would leave run() and end the shard's thread.
    if (!ep) return;
    const std::string& name = listing.name();
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      DefaultLogger()->Error("task failed", {{"task", name}, {"err", std::string(e.what())}});
    } catch (...) {
      DefaultLogger()->Error("task failed", {{"task", name}, {"err", "unknown exception"}});
    }
  });
}

asio::awaitable<Result<void>> Sleep(const Ctx& ctx, Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  auto r = co_await Await(ctx, t.async_wait(asio::use_awaitable));
  co_return r;
}

}  // namespace ravo::base
