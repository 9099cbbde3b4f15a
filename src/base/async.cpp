/*
 * Runs coroutines on a shared io_context and logs those that end in an exception. Runtime owns the
 * context and its threads: Start adds runners, Stop makes them return and the destructor joins
 * them. Spawn keeps a task registered through a taskListing held by its completion handler.
 * MakeStrand uses IoContextOf to find the plain executor below an erased one, and Sleep leaves
 * cancellation to Await.
 */
#include "base/async.hpp"

#include "base/log.hpp"
#include "base/tasks.hpp"

#include <exception>
#include <utility>

namespace ravo::base {

Runtime::Runtime(unsigned threads)
    : guard_(asio::make_work_guard(io_)),
      want_(threads != 0 ? threads : DefaultThreads()) {}

// hardware_concurrency may return 0 when the count is unknown; 0 and 1 both halve to 0 and are
// raised to 1, while 8 gives 4.
unsigned Runtime::DefaultThreads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

Runtime::~Runtime() {
  // Must precede the joins: the work guard would otherwise keep run() from returning and they
  // would wait forever.
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::Start() {
  // Stop leaves the threads in the vector, so a Start after it does nothing.
  if (!threads_.empty()) return;
  for (unsigned i = 0; i < want_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::Stop() {
  guard_.reset();
  io_.stop();
}

void Runtime::Join() { io_.run(); }

asio::io_context* IoContextOf(const asio::any_io_executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (const auto* e = ex.target<IoEx>()) return &e->context();
  if (const auto* s = ex.target<asio::strand<IoEx>>()) return &s->get_inner_executor().context();
  // The inner executor is itself type-erased and may hide another strand, hence the recursion.
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return IoContextOf(s->get_inner_executor());
  return nullptr;
}

asio::any_io_executor MakeStrand(const asio::any_io_executor& ex) {
  if (auto* io = IoContextOf(ex)) return asio::make_strand(io->get_executor());
  return asio::make_strand(ex);
}

namespace {

// Keeps a task listed until its completion handler runs or is destroyed unrun (a runtime
// stopped under it), whichever comes first.
class taskListing {
 public:
  explicit taskListing(std::string name) : e_(detail::RegisterTask(std::move(name))) {}
  // The moved-from listing holds null, so the entry is unregistered once, by its last owner.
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
