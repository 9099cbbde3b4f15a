// A real ravo-db with an installed registry, a Broker on it, and in-process workers that
// record what they receive. Every wait is bounded, so a hang fails instead of sticking.
#pragma once

#include "base/async.hpp"
#include "base/format.hpp"
#include "broker/broker.hpp"
#include "config/config.hpp"
#include "store/store.hpp"
#include "tests/support/engine_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace ravo::broker::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline base::Runtime*& runtimeSlot() {
  static base::Runtime* rt = nullptr;
  return rt;
}

inline base::Runtime& runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    runtimeSlot() = new base::Runtime(2);
    runtimeSlot()->Start();
  });
  return *runtimeSlot();
}

template <typename T>
T run(asio::awaitable<T> op) {
  return asio::co_spawn(runtime().Strand(), std::move(op), asio::use_future).get();
}

inline base::Ctx ctx() { return base::Ctx::Background().WithTimeout(30s); }

template <typename T>
std::string errorText(const base::Result<T>& r) {
  return r ? std::string("(no error)") : r.error().message();
}

// Waits up to limit for pred; true when it held.
inline bool eventually(const std::function<bool()>& pred, Clock::duration limit = 20s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A clock that stands still until the test moves it.
struct testClock {
  Clock::time_point start = Clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> offsetNs = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<Clock::time_point()> fn() const {
    auto off = offsetNs;
    auto t0 = start;
    return [off, t0] { return t0 + std::chrono::nanoseconds(off->load()); };
  }
  void advance(Clock::duration d) { *offsetNs += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
};

// One delivery as a worker saw it.
struct delivery {
  Msg m;
  int attempt = 0;
  Clock::time_point at;  // when the worker got it (real time)
};

// An in-process worker: records deliveries; optionally blocks its sender until released.
class testWorker : public std::enable_shared_from_this<testWorker> {
 public:
  explicit testWorker(std::string id) : id_(std::move(id)) {}

  const std::string& id() const { return id_; }
  SendFunc send() {
    auto self = shared_from_this();
    return [self](const Msg& m, int attempt, const std::string&) -> asio::awaitable<base::Result<void>> {
      for (;;) {
        {
          std::lock_guard lk(self->mu_);
          if (self->failSends_) co_return base::Error("client gone");
          if (!self->blocked_) {
            self->got_.push_back({m, attempt, Clock::now()});
            break;
          }
        }
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 2ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      self->cv_.notify_all();
      co_return base::Ok();
    };
  }
  CloseFunc close() {
    auto self = shared_from_this();
    return [self] {
      std::lock_guard lk(self->mu_);
      self->closed_ = true;
    };
  }
  std::vector<delivery> got() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  bool closedBySession() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void block(bool b) {
    std::lock_guard lk(mu_);
    blocked_ = b;
  }
  void failSends() {
    std::lock_guard lk(mu_);
    failSends_ = true;
  }
  bool waitCount(std::size_t n, Clock::duration limit = 20s) {
    return eventually([&] { return count() >= n; }, limit);
  }

 private:
  std::string id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<delivery> got_;
  bool closed_ = false;
  bool blocked_ = false;
  bool failSends_ = false;
};

// One engine and registry per test binary; each test uses topics of its own.
class brokerEnv {
 public:
  static brokerEnv& get() {
    static std::once_flag once;
    std::call_once(once, [] { slot() = new brokerEnv(); });
    return *slot();
  }

  // After the last test: end every task (the runtime joins its threads and drops what is
  // still parked), then stop the engine. The registry handle is left as it is: its
  // connections belonged to the runtime that is gone.
  static void shutdown() {
    delete runtimeSlot();
    runtimeSlot() = nullptr;
    if (slot()) slot()->db_.Kill();
  }

  base::Result<void> ready() const {
    if (!err_.empty()) return base::Error(err_);
    return base::Ok();
  }
  testsupport::EngineProcess& db() { return db_; }
  std::shared_ptr<store::Store> st() { return st_; }
  const config::Engine& engine() const { return eng_; }

  // A fresh topic name in "main".
  std::string newTopic(const std::string& prefix) {
    auto name = base::Sprintf("%s%d", prefix, ++seq_);
    auto r = run(st_->CreateTopic(ctx(), "main", name, 0, ""));
    EXPECT_TRUE(r) << errorText(r);
    return name;
  }

  std::shared_ptr<Broker> newBroker(Options opts = {}, std::shared_ptr<base::Logger> log = nullptr) {
    if (!log) log = std::make_shared<base::Logger>(static_cast<int>(base::Level::Warn), stderr);
    return Broker::New(st_, log, runtime().Executor(), std::move(opts));
  }

 private:
  brokerEnv() {
    if (auto r = db_.Start(); !r) {
      err_ = "engine: " + r.error().message();
      return;
    }
    eng_.Addr = db_.Addr();
    eng_.User = db_.user();
    eng_.Pass = db_.password();
    eng_.DB = "main";
    auto inst = run(store::Install(ctx(), "admin", "x", {}, eng_));
    if (!inst) {
      err_ = "install: " + inst.error().message();
      return;
    }
    auto st = run(store::Open(ctx(), eng_));
    if (!st) {
      err_ = "open: " + st.error().message();
      return;
    }
    st_ = *st;
  }

  static brokerEnv*& slot() {
    static brokerEnv* env = nullptr;
    return env;
  }

  testsupport::EngineProcess db_;
  config::Engine eng_;
  std::shared_ptr<store::Store> st_;
  std::string err_;
  std::atomic<int> seq_{0};
};

class shutdownAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { brokerEnv::shutdown(); }
};
inline ::testing::Environment* const shutdownRegistered = ::testing::AddGlobalTestEnvironment(new shutdownAtEnd);

// A logger whose records the test can read back.
class capturedLog {
 public:
  capturedLog() {
    char tmpl[] = "/tmp/broker-log-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    file_ = fdopen(fd, "w+");
    log_ = std::make_shared<base::Logger>(static_cast<int>(base::Level::Debug), file_);
  }
  ~capturedLog() {
    std::fclose(file_);
    std::remove(path_.c_str());
  }
  std::shared_ptr<base::Logger> logger() { return log_; }
  std::string text() {
    std::fflush(file_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(const std::string& s) { return text().find(s) != std::string::npos; }

 private:
  std::string path_;
  std::FILE* file_;
  std::shared_ptr<base::Logger> log_;
};

inline Msg body(std::string b, std::string subject = "") {
  Msg m;
  m.Body = std::move(b);
  m.Subject = std::move(subject);
  return m;
}

}  // namespace ravo::broker::testing
