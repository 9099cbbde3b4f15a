// SCRAM-SHA-256 (RFC 5802, RFC 7677) server side, as PostgreSQL speaks it: the user name
// comes from the startup packet (the client sends "n=" empty), channel binding is not
// offered, so the gs2 header is "n,," or "y,,".
//
// Sans-io: ScramServer turns the client's two messages into the server's two answers.
#pragma once

#include "base/error.hpp"
#include "base/result.hpp"

#include <string>
#include <string_view>

namespace ravo::pgwire {

inline constexpr int kScramIterations = 4096;

// Wrong proof: the password did not match. Every other ScramServer error means a malformed
// exchange.
inline const base::Error ErrScramBadProof = base::Error::Sentinel("SCRAM proof mismatch");

// What the server keeps instead of the password.
struct ScramVerifier {
  std::string salt;  // raw bytes
  int iterations = kScramIterations;
  std::string storedKey;  // H(ClientKey)
  std::string serverKey;  // HMAC(SaltedPassword, "Server Key")
};

// Derives the verifier with the given salt (PBKDF2-HMAC-SHA-256).
base::Result<ScramVerifier> DeriveScramVerifier(std::string_view password, std::string_view salt,
                                                int iterations = kScramIterations);
// Derives the verifier with a fresh random 16-byte salt.
base::Result<ScramVerifier> NewScramVerifier(std::string_view password, int iterations = kScramIterations);
// Verifiers no password matches, for user names that do not exist: the exchange then runs
// exactly as for a real user and fails only at the proof. Each name gets its own salt, the
// HMAC of the name under a key drawn once per process, so an unknown name looks like a real
// one (a salt of its own, the same on every attempt) and names cannot be probed by comparing
// salts.
class ScramDecoys {
 public:
  static base::Result<ScramDecoys> New(int iterations = kScramIterations);
  ScramVerifier For(std::string_view user) const;

 private:
  std::string key_;
  ScramVerifier base_;
};

class ScramServer {
 public:
  // serverNonce: printable ASCII without ','; appended to the client's nonce.
  ScramServer(ScramVerifier verifier, std::string serverNonce)
      : v_(std::move(verifier)), serverNonce_(std::move(serverNonce)) {}

  // client-first-message → server-first-message.
  base::Result<std::string> HandleClientFirst(std::string_view msg);
  // client-final-message → server-final-message ("v=..."); ErrScramBadProof when the
  // proof does not match.
  base::Result<std::string> HandleClientFinal(std::string_view msg);

 private:
  ScramVerifier v_;
  std::string serverNonce_;
  std::string gs2Header_;
  std::string clientFirstBare_;
  std::string serverFirst_;
  std::string nonce_;
  int step_ = 0;
};

// The client side, for tests: builds the messages a client would send for password.
class ScramClient {
 public:
  ScramClient(std::string password, std::string clientNonce)
      : password_(std::move(password)), nonce_(std::move(clientNonce)) {}
  std::string ClientFirst();
  // Returns the client-final-message, or an error for a malformed server-first.
  base::Result<std::string> ClientFinal(std::string_view serverFirst);
  // True when server-final carries the expected server signature.
  bool VerifyServerFinal(std::string_view serverFinal) const;

 private:
  std::string password_, nonce_, clientFirstBare_, expectedServerSig_;
};

}  // namespace ravo::pgwire
