// Console password hashing: bcrypt at cost 10 in the standard 60-character "$2a$" form.
// Checking accepts every "$2?$" variant, so hashes made by other bcrypt implementations
// verify too.
//
// bcrypt is slow on purpose (tens of milliseconds), so the coroutine forms run it on a small
// thread pool of their own and resume the caller on its executor; I/O threads never block
// on it. Used wherever a console password is set or checked (install, the reset-password
// command, the console's sign-in and user management).
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace ravo::store {

// Fails with "password must not be empty" for an empty password and with "bcrypt: password
// length exceeds 72 bytes" beyond 72 bytes (bcrypt reads no further, so longer passwords
// would silently share hashes). The password is used exactly as given, not trimmed.
boost::asio::awaitable<base::Result<std::string>> HashPassword(std::string password);

// True when plain matches the bcrypt hash; false for any other hash form.
boost::asio::awaitable<bool> checkPassword(std::string hash, std::string plain);

// The same, on the calling thread: for start-up code, commands and tests that are not on
// an I/O thread.
base::Result<std::string> HashPasswordBlocking(std::string_view password);
bool checkPasswordBlocking(std::string_view hash, std::string_view plain);

}  // namespace ravo::store
