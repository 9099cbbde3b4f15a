// bcrypt through libxcrypt, off the I/O threads.
#include "store/password.hpp"

#include "base/crypto.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <crypt.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

namespace ravo::store {

namespace asio = boost::asio;

namespace {

constexpr int kCost = 10;
constexpr std::size_t kMaxPasswordBytes = 72;  // bcrypt reads no further

// bcrypt runs here so that a sign-in storm slows sign-ins, not the broker.
asio::thread_pool& hashPool() {
  static asio::thread_pool pool(2);
  return pool;
}

// "$2a$", "$2b$", "$2x$" or "$2y$" followed by the cost: the forms libxcrypt verifies as
// bcrypt. Anything else (other crypt methods, failure tokens) never verifies.
bool isBcryptHash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$') return false;
  return h[2] == 'a' || h[2] == 'b' || h[2] == 'x' || h[2] == 'y';
}

// crypt_rn with a heap buffer (struct crypt_data is large); empty on failure.
std::string cryptOnce(std::string_view phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::string p(phrase);
  const char* out = crypt_rn(p.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

base::Result<std::string> HashPasswordBlocking(std::string_view password) {
  if (password.empty()) return base::Error("password must not be empty");
  if (password.size() > kMaxPasswordBytes) return base::Error("bcrypt: password length exceeds 72 bytes");
  // crypt reads a C string: a NUL byte would silently cut the password short.
  if (password.find('\0') != std::string_view::npos) return base::Error("password must not contain NUL bytes");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return base::Error("bcrypt: cannot generate a salt");
  }
  std::string hash = cryptOnce(password, setting);
  if (!isBcryptHash(hash)) return base::Error("bcrypt: hashing failed");
  return base::Value(std::move(hash));
}

bool checkPasswordBlocking(std::string_view hash, std::string_view plain) {
  if (!isBcryptHash(hash) || plain.empty() || plain.size() > kMaxPasswordBytes) return false;
  if (plain.find('\0') != std::string_view::npos) return false;
  std::string got = cryptOnce(plain, std::string(hash));
  if (got.empty()) return false;
  return base::ConstantTimeEqual(got, hash);
}

namespace {

// The answer of one job on the hashing pool.
template <typename T>
struct poolSlot {
  std::optional<T> value;
  std::atomic<bool> done{false};
};

// Jobs are plain structs and the posting happens outside any coroutine: g++ 12 miscompiles
// lambdas with init-captures that are created inside a coroutine body.
struct hashJob {
  std::string password;
  base::Result<std::string> operator()() const { return HashPasswordBlocking(password); }
};

struct checkJob {
  std::string hash;
  std::string plain;
  bool operator()() const { return checkPasswordBlocking(hash, plain); }
};

// Runs job on the pool, stores its answer and signals fd (then closes it).
template <typename T, typename Job>
void postToPool(Job job, std::shared_ptr<poolSlot<T>> answer, int fd) {
  asio::post(hashPool(), [job = std::move(job), answer = std::move(answer), fd] {
    answer->value = job();
    answer->done.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    ::close(fd);
  });
}

// Runs job on the hashing pool and resumes the caller on its own executor. The pool side
// is handed nothing of the caller's (no executor, no handler): it stores the answer and
// writes to its own descriptor of an eventfd, which the caller awaits. So once the caller
// resumes, the pool holds no reference into the caller's io_context, and that context may
// be torn down at once (a command that ends, a test) without the pool touching it later.
template <typename T, typename Job>
asio::awaitable<std::optional<T>> onHashPool(Job job) {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) co_return std::nullopt;
  int poolFd = ::fcntl(efd, F_DUPFD_CLOEXEC, 0);
  if (poolFd < 0) {
    ::close(efd);
    co_return std::nullopt;
  }
  auto answer = std::make_shared<poolSlot<T>>();
  postToPool<T>(std::move(job), answer, poolFd);
  asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, efd);
  while (!answer->done.load(std::memory_order_acquire)) {
    auto [ec] = co_await wake.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::interrupted) break;
  }
  if (!answer->done.load(std::memory_order_acquire)) co_return std::nullopt;
  co_return std::move(answer->value);
}

}  // namespace

asio::awaitable<base::Result<std::string>> HashPassword(std::string password) {
  hashJob job{std::move(password)};
  auto r = co_await onHashPool<base::Result<std::string>>(std::move(job));
  if (!r) co_return base::Error("bcrypt: cannot reach the hashing threads");
  co_return std::move(*r);
}

asio::awaitable<bool> checkPassword(std::string hash, std::string plain) {
  checkJob job{std::move(hash), std::move(plain)};
  auto r = co_await onHashPool<bool>(std::move(job));
  co_return r.value_or(false);
}

}  // namespace ravo::store
