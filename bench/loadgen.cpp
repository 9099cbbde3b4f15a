// Load generator: publishes over HTTP with N keep-alive connections and consumes over
// WebSocket with M connections of one subscription (credit, ack), then prints throughput and
// latency figures.
//
//   loadgen --addr 127.0.0.1:9080 --token T --vhost main --topic bench --sub bench
//           --publishers 64 --consumers 4 --size 1024 --seconds 10 [--rate 1000]
//
// Each body starts with the publisher's send time (CLOCK_MONOTONIC nanoseconds, the same
// clock in every process of the machine), so the consumer measures publish-to-delivery
// latency. With --rate the publishers share a steady total rate; without, each sends as fast
// as its answers come back.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes each awaited operation return a tuple that starts with its error code instead of throwing,
// so the coroutines can record a failure and end in their own way.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "9080";
  std::string token;
  std::string vhost = "main";
  std::string topic = "bench";
  std::string sub = "bench";
  int publishers = 64;
  int consumers = 4;
  // A minimum: a body is never shorter than its timestamp and semicolon.
  std::size_t size = 1024;
  double seconds = 10;
  double rate = 0;  // total msgs/s; 0 = as fast as possible
  // Sent by each consumer once, right after the hello message.
  int credit = 512;
  int threads = 2;
  // Longest wait for outstanding deliveries, counted from the end of publishing.
  double drainSeconds = 15;
};

std::int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Collects samples from coroutines on several threads. Each gathers into a local vector and merges
// now and then, so the mutex is not taken for every message.
struct Samples {
  std::mutex mu;
  std::vector<std::int64_t> v;  // microseconds
  void Merge(std::vector<std::int64_t>& local) {
    std::lock_guard lk(mu);
    v.insert(v.end(), local.begin(), local.end());
    local.clear();
  }
};

// Takes microseconds and returns milliseconds, or 0 without samples. The index is rounded down:
// for 100 samples and p = 0.99, 0.99 * 99 = 98.01 selects index 98 of the sorted order.
// nth_element places just that element and reorders v, so callers pass a copy they own.
double Percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

// Shared by main and every coroutine through references. It lives in main's frame, so it must
// outlast them; main ends with _Exit while consumers may still be running.
struct State {
  Options o;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> published{0};
  std::atomic<std::int64_t> pubErrors{0};
  std::atomic<std::int64_t> delivered{0};
  std::atomic<std::int64_t> redelivered{0};
  std::atomic<int> ready{0};
  Samples pubLat;  // publish round trips
  Samples e2eLat;  // publish start to delivery
  std::string firstError;
  std::mutex errMu;
  // Keeps the first error only, since later ones are often its consequences. Any recorded error
  // also makes the process exit with 1.
  void Fail(const std::string& e) {
    std::lock_guard lk(errMu);
    if (firstError.empty()) firstError = e;
  }
};

// Runs one connection with one request in flight at a time, so without pacing its rate is bounded
// by the round trip.
asio::awaitable<void> Publisher(State& st, int index) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver res(ex);
  auto [rec, eps] = co_await res.async_resolve(st.o.host, st.o.port, kTuple);
  if (rec) {
    st.Fail("resolve: " + rec.message());
    co_return;
  }
  beast::tcp_stream stream(ex);
  auto [cec, ep] = co_await stream.async_connect(eps, kTuple);
  if (cec) {
    st.Fail("connect: " + cec.message());
    co_return;
  }
  // Turns off Nagle's algorithm, which could hold back small writes and distort the latency.
  stream.socket().set_option(tcp::no_delay(true));
  const std::string target = "/v1/pub/" + st.o.vhost + "/" + st.o.topic;
  std::vector<std::int64_t> lat;
  beast::flat_buffer buf;
  const bool paced = st.o.rate > 0;
  // Each publisher takes an equal share of the total rate. With 64 publishers and 1000 msgs/s,
  // each sends every 64 ms, and the line below starts publisher 1 one millisecond after publisher
  // 0.
  const auto interval = paced ? std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * st.o.publishers / st.o.rate))
                              : std::chrono::nanoseconds(0);
  // Spread the publishers' schedules over one interval.
  auto next = Clock::now() + interval * index / std::max(1, st.o.publishers);
  asio::steady_timer pace(ex);
  while (!st.stop.load(std::memory_order_relaxed)) {
    if (paced) {
      pace.expires_at(next);
      co_await pace.async_wait(kTuple);
      // Advances from the planned time, not from now. After a slow answer the timer has already
      // expired, so the publisher sends at once until it is back on schedule and the average rate
      // holds.
      next += interval;
      // The stop flag may have been set during the wait; without this check one more message would
      // go out.
      if (st.stop.load()) break;
    }
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, st.o.host);
    req.set(http::field::authorization, "Bearer " + st.o.token);
    req.set("X-Subject", "bench." + std::to_string(index));
    // Taken before the request is filled in and written, and used twice: for the round trip here
    // and, inside the body, for the consumer's delivery latency.
    std::int64_t t0 = MonoNanos();
    std::string body = std::to_string(t0) + ";";
    // Pads with 'x' up to the requested size. The max keeps a small --size from cutting off the
    // timestamp, which the consumer needs up to its semicolon.
    body.resize(std::max(st.o.size, body.size()), 'x');
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is in place.
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
    if (wec) {
      st.Fail("publish write: " + wec.message());
      break;
    }
    http::response<http::string_body> resp;
    // The buffer outlives the loop because a read may take in bytes beyond the current response,
    // while the response object has to be new for each message.
    auto [rdec, rn] = co_await http::async_read(stream, buf, resp, kTuple);
    if (rdec) {
      st.Fail("publish read: " + rdec.message());
      break;
    }
    // A refused publish counts as an error and gives no latency sample, but the connection was
    // read to the end of the response and is used again.
    if (resp.result_int() != 200) {
      st.pubErrors++;
      st.Fail("publish: " + std::to_string(resp.result_int()) + " " + resp.body());
      continue;
    }
    lat.push_back((MonoNanos() - t0) / 1000);
    st.published++;
    if (lat.size() >= 4096) st.pubLat.Merge(lat);
  }
  // Hands over the samples left since the last merge of 4096.
  st.pubLat.Merge(lat);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Reads pairs of frames: a text frame with the message's seq and attempt, then a binary frame with
// its body. Each body is answered with an ack before the next read.
asio::awaitable<void> Consumer(State& st, int /*index*/) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver res(ex);
  auto [rec, eps] = co_await res.async_resolve(st.o.host, st.o.port, kTuple);
  if (rec) {
    st.Fail("resolve: " + rec.message());
    co_return;
  }
  websocket::stream<beast::tcp_stream> ws(ex);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(eps, kTuple);
  if (cec) {
    st.Fail("connect: " + cec.message());
    co_return;
  }
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  const std::string target = "/v1/sub/" + st.o.vhost + "/" + st.o.topic + "/" + st.o.sub + "?create=1&token=" +
                             st.o.token;
  auto [hec] = co_await ws.async_handshake(st.o.host + ":" + st.o.port, target, kTuple);
  if (hec) {
    st.Fail("websocket handshake: " + hec.message());
    co_return;
  }
  beast::flat_buffer buf;
  // The server speaks first. Credit is sent only after its hello has arrived, and anything else
  // ends this consumer with an error.
  auto [ec0, n0] = co_await ws.async_read(buf, kTuple);
  if (ec0) {
    st.Fail("websocket hello: " + ec0.message());
    co_return;
  }
  std::string hello = beast::buffers_to_string(buf.data());
  if (hello.find("\"hello\"") == std::string::npos) {
    st.Fail("websocket: expected hello, got " + hello);
    co_return;
  }
  std::string credit = "{\"t\":\"credit\",\"n\":" + std::to_string(st.o.credit) + "}";
  ws.text(true);
  co_await ws.async_write(asio::buffer(credit), kTuple);
  // Tells main that this consumer is set up; publishing waits until all of them have got here.
  st.ready++;
  std::vector<std::int64_t> lat;
  // Carried from the text frame to the binary frame that follows, since the ack must name both
  // values.
  std::int64_t seq = 0, attempt = 0;
  bool wantBody = false;
  for (;;) {
    // async_read appends to the buffer, so the previous frame has to be dropped first or the two
    // would run together.
    buf.consume(buf.size());
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) break;
    if (ws.got_text()) {
      auto v = boost::json::parse(beast::buffers_to_string(buf.data()));
      const auto& o = v.as_object();
      // Other text messages are skipped and leave wantBody as it was.
      if (o.at("t").as_string() != "msg") continue;
      seq = o.at("seq").as_int64();
      attempt = o.at("attempt").as_int64();
      wantBody = true;
      continue;
    }
    // A binary frame without a preceding msg frame has no seq to acknowledge, so it is ignored.
    if (!wantBody) continue;
    wantBody = false;
    auto d = buf.cdata();
    // A view into the flat buffer, valid until the buffer is consumed at the top of the loop.
    std::string_view body(static_cast<const char*>(d.data()), d.size());
    // A body without a semicolon gives no latency sample but is still counted and acknowledged.
    auto semi = body.find(';');
    if (semi != std::string_view::npos) {
      // The copy gives strtoll the terminating zero that a string_view does not have.
      std::int64_t t0 = std::strtoll(std::string(body.substr(0, semi)).c_str(), nullptr, 10);
      lat.push_back((MonoNanos() - t0) / 1000);
    }
    // A repeat delivery counts here and in delivered as well, so main can subtract one from the
    // other to get first deliveries.
    if (attempt > 1) st.redelivered++;
    st.delivered++;
    std::string ack = "{\"t\":\"ack\",\"seq\":" + std::to_string(seq) + ",\"attempt\":" + std::to_string(attempt) + "}";
    ws.text(true);
    auto [aec, an] = co_await ws.async_write(asio::buffer(ack), kTuple);
    if (aec) break;
    // Consumers run until the process ends, so samples are handed over as they come.
    if (lat.size() >= 16) st.e2eLat.Merge(lat);
  }
  st.e2eLat.Merge(lat);
}

// Fills the options from flag and value pairs and returns false on an unknown flag. A flag without
// its value ends the process with status 2 at once.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own index forward, so the value is not taken for the next flag.
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--addr") {
      auto v = val();
      auto c = v.rfind(':');
      o.host = v.substr(0, c);
      o.port = v.substr(c + 1);
    } else if (a == "--token") {
      o.token = val();
    } else if (a == "--vhost") {
      o.vhost = val();
    } else if (a == "--topic") {
      o.topic = val();
    } else if (a == "--sub") {
      o.sub = val();
    } else if (a == "--publishers") {
      o.publishers = std::stoi(val());
    } else if (a == "--consumers") {
      o.consumers = std::stoi(val());
    } else if (a == "--size") {
      o.size = std::stoul(val());
    } else if (a == "--seconds") {
      o.seconds = std::stod(val());
    } else if (a == "--rate") {
      o.rate = std::stod(val());
    } else if (a == "--credit") {
      o.credit = std::stoi(val());
    } else if (a == "--threads") {
      o.threads = std::stoi(val());
    } else if (a == "--drain") {
      o.drainSeconds = std::stod(val());
    } else {
      std::cerr << "unknown flag " << a << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  State st;
  if (!ParseArgs(argc, argv, st.o)) return 2;
  asio::io_context io;
  // Keeps io.run() from returning while there is no work yet; the threads start before the first
  // coroutine is spawned.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < st.o.threads; ++i) threads.emplace_back([&] { io.run(); });
  // Gives each coroutine its own strand, so the handlers of one connection never run at the same
  // time while different connections can use all threads. An exception that leaves a coroutine,
  // such as a JSON parse error, is recorded through Fail.
  auto spawn = [&](asio::awaitable<void> a) {
    asio::co_spawn(asio::make_strand(io), std::move(a), [&](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        st.Fail(e.what());
      }
    });
  };
  for (int i = 0; i < st.o.consumers; ++i) spawn(Consumer(st, i));
  // Publishing starts once every consumer holds credit, so delivery latency includes no
  // subscription set-up.
  auto waitStart = Clock::now();
  // Ends when all consumers are ready, when an error is recorded or after 30 seconds; the check
  // below tells success from the other two.
  while (st.ready.load() < st.o.consumers && st.firstError.empty() && Clock::now() - waitStart < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (st.ready.load() < st.o.consumers) {
    std::cerr << "consumers not ready: " << st.firstError << "\n";
    // A plain return would destroy threads that are still joinable, which calls std::terminate.
    std::_Exit(1);
  }
  auto t0 = Clock::now();
  for (int i = 0; i < st.o.publishers; ++i) spawn(Publisher(st, i));
  std::this_thread::sleep_for(std::chrono::duration<double>(st.o.seconds));
  st.stop = true;
  auto pubEnd = Clock::now();
  std::int64_t published = st.published.load();
  // Wait for the consumers to catch up with what was published.
  auto drainUntil = pubEnd + std::chrono::duration<double>(st.o.drainSeconds);
  // Publishers finish the request they are in after stop is set. This pause lets those answers
  // arrive, and the count is then read again as the target for draining.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  published = st.published.load();
  // Compares first deliveries with the target: with 1000 published, 1005 delivered and 5
  // redelivered, the difference is 1000 and the wait ends.
  while (st.delivered.load() - st.redelivered.load() < published && Clock::now() < drainUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto deliverEnd = Clock::now();
  std::int64_t delivered = st.delivered.load();
  double pubSecs = std::chrono::duration<double>(pubEnd - t0).count();
  // Runs from the start of publishing to the end of draining, so the end-to-end rate includes the
  // time needed to catch up.
  double delSecs = std::chrono::duration<double>(deliverEnd - t0).count();
  std::vector<std::int64_t> pub, e2e;
  {
    // Copied under the lock because coroutines may still be merging, and because Percentile
    // reorders what it is given.
    std::lock_guard lk(st.pubLat.mu);
    pub = st.pubLat.v;
  }
  {
    std::lock_guard lk(st.e2eLat.mu);
    e2e = st.e2eLat.v;
  }
  std::printf("publishers=%d consumers=%d size=%zu rate=%s seconds=%.1f\n", st.o.publishers, st.o.consumers,
              st.o.size, st.o.rate > 0 ? std::to_string(static_cast<long>(st.o.rate)).c_str() : "max", st.o.seconds);
  std::printf("published=%lld (%.0f msgs/s) errors=%lld\n", static_cast<long long>(published),
              static_cast<double>(published) / pubSecs, static_cast<long long>(st.pubErrors.load()));
  std::printf("delivered=%lld (%.0f msgs/s end to end) redelivered=%lld\n", static_cast<long long>(delivered),
              static_cast<double>(delivered) / delSecs, static_cast<long long>(st.redelivered.load()));
  std::printf("publish latency ms: p50=%.2f p99=%.2f\n", Percentile(pub, 0.50), Percentile(pub, 0.99));
  std::printf("publish-to-delivery latency ms: p50=%.2f p99=%.2f\n", Percentile(e2e, 0.50), Percentile(e2e, 0.99));
  if (!st.firstError.empty()) std::printf("first error: %s\n", st.firstError.c_str());
  // _Exit does not flush stdio buffers, so without this the figures could be lost when output goes
  // to a pipe or file.
  std::fflush(stdout);
  // Connections are not closed gracefully; the process just ends.
  std::_Exit(st.firstError.empty() && delivered >= published ? 0 : 1);
}
