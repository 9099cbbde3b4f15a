// bcrypt through libxcrypt, off the I/O threads.
#include "store/password.hpp"

#include "base/crypto.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <crypt.h>

#include <memory>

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

// The bodies that run on the hashing pool. Plain coroutine functions rather than capturing
// lambdas: g++ 12 mishandles a capturing lambda that is itself the coroutine handed to
// co_spawn (its captures get destroyed from a bitwise copy).
asio::awaitable<base::Result<std::string>> hashOnPool(std::string password) {
  co_return HashPasswordBlocking(password);
}

asio::awaitable<bool> checkOnPool(std::string hash, std::string plain) {
  co_return checkPasswordBlocking(hash, plain);
}

}  // namespace

asio::awaitable<base::Result<std::string>> HashPassword(std::string password) {
  co_return co_await asio::co_spawn(hashPool(), hashOnPool(std::move(password)), asio::use_awaitable);
}

asio::awaitable<bool> checkPassword(std::string hash, std::string plain) {
  co_return co_await asio::co_spawn(hashPool(), checkOnPool(std::move(hash), std::move(plain)), asio::use_awaitable);
}

}  // namespace ravo::store
