/*
 * Derives password verifiers and carries out both ends of a SCRAM-SHA-256 login as plain string
 * transformations, with no I/O. Both sides stretch the password with PBKDF2 and sign the same
 * transcript: the bare client-first message, the server-first message and the client-final message
 * without its proof. ScramServer stores the first two while answering the client's first message,
 * because the final one is checked against their exact bytes. Its messages must arrive in order,
 * once each. Decoy verifiers take the same path as derived ones.
 */
#include "engine/pgwire/scram.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <vector>

namespace ravo::pgwire {
namespace {

base::Result<std::string> text(std::string s) { return base::Result<std::string>(boost::system::in_place_value, std::move(s)); }

// Gives protocol faults an error distinct from ErrScramBadProof, which lets the connection code
// answer 08P01 here and 28P01 for a wrong password.
base::Error malformed(std::string_view why) { return base::Errorf("malformed SCRAM message (%s)", why); }

// The result has the length of a; bytes of a beyond the end of b are copied unchanged.
std::string xorBytes(std::string_view a, std::string_view b) {
  std::string out(a);
  for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] = static_cast<char>(out[i] ^ b[i]);
  return out;
}

// Splits "a=...,b=...,..." into attributes; values may contain '=' but never ','.
std::vector<std::string_view> splitComma(std::string_view s) {
  // The parts are views into s, so s must outlive them. Empty input yields one empty part, which
  // keeps parts[0] and parts.back() valid for callers.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    auto c = s.find(',', pos);
    out.push_back(s.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  return out;
}

bool attr(std::string_view part, char name, std::string_view& value) {
  // An empty value is accepted: "r=" succeeds with an empty view, so callers that need content
  // check for it themselves. On failure value is left as it was.
  if (part.size() < 2 || part[0] != name || part[1] != '=') return false;
  value = part.substr(2);
  return true;
}

bool printableNonce(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return true;
}

std::string saltedPassword(std::string_view password, std::string_view salt, int iterations) {
  // 32 bytes is the SHA-256 digest size; the buffer is sized beforehand because OpenSSL writes
  // straight into it.
  std::string out(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

base::Result<ScramVerifier> DeriveScramVerifier(std::string_view password, std::string_view salt, int iterations) {
  if (iterations < 1) return base::Error("SCRAM iterations must be positive");
  std::string salted = saltedPassword(password, salt, iterations);
  ScramVerifier v;
  v.salt = std::string(salt);
  v.iterations = iterations;
  // Only the hash of the client key is kept. It suffices to check a proof, while building one
  // needs the client key itself.
  v.storedKey = base::Sha256(base::HmacSha256(salted, "Client Key"));
  v.serverKey = base::HmacSha256(salted, "Server Key");
  return v;
}

base::Result<ScramVerifier> NewScramVerifier(std::string_view password, int iterations) {
  RAVO_TRY_ASSIGN(auto salt, base::RandomBytes(16));
  return DeriveScramVerifier(password, salt, iterations);
}

base::Result<ScramDecoys> ScramDecoys::New(int iterations) {
  ScramDecoys d;
  RAVO_TRY_ASSIGN(d.key_, base::RandomBytes(32));
  RAVO_TRY_ASSIGN(d.base_.storedKey, base::RandomBytes(32));
  RAVO_TRY_ASSIGN(d.base_.serverKey, base::RandomBytes(32));
  // The count is sent to the client, so it has to equal that of the real verifier for decoys to
  // look alike.
  d.base_.iterations = iterations;
  return d;
}

ScramVerifier ScramDecoys::For(std::string_view user) const {
  // Both random keys are shared by all names; just the salt varies.
  ScramVerifier v = base_;
  v.salt = base::HmacSha256(key_, user).substr(0, 16);  // as long as a real salt
  return v;
}

base::Result<std::string> ScramServer::HandleClientFirst(std::string_view msg) {
  if (step_ != 0) return malformed("unexpected client-first-message");
  // Advanced before any check, so a refused message also uses up the step and the exchange cannot
  // be retried on this object.
  step_ = 1;
  // gs2-header: cbind-flag "," [authzid] ","
  if (msg.size() < 3) return malformed("client-first-message too short");
  char flag = msg[0];
  if (flag == 'p') return malformed("channel binding was not offered by the server");
  if (flag != 'n' && flag != 'y') return malformed("unexpected channel-binding flag");
  if (msg[1] != ',') return malformed("comma expected after channel-binding flag");
  if (msg[2] != ',') return malformed("authorization identity is not supported");
  // Kept because the final message must repeat it in base64: "n,," comes back as "c=biws".
  gs2Header_ = std::string(msg.substr(0, 3));
  clientFirstBare_ = std::string(msg.substr(3));
  auto parts = splitComma(clientFirstBare_);
  std::string_view v;
  if (parts.size() < 2) return malformed("client-first-message-bare incomplete");
  if (!parts[0].empty() && parts[0][0] == 'm') return malformed("mandatory extensions are not supported");
  // The name must be present but its value is not used. It still counts, since clientFirstBare_ is
  // part of the signed transcript.
  if (!attr(parts[0], 'n', v)) return malformed("user name attribute expected");
  std::string_view clientNonce;
  if (!attr(parts[1], 'r', clientNonce) || !printableNonce(clientNonce)) return malformed("invalid client nonce");
  // Optional extensions after the nonce are ignored.
  nonce_ = std::string(clientNonce) + serverNonce_;
  serverFirst_ = "r=" + nonce_ + ",s=" + base::Base64Encode(v_.salt) + ",i=" + std::to_string(v_.iterations);
  return text(serverFirst_);
}

base::Result<std::string> ScramServer::HandleClientFinal(std::string_view msg) {
  if (step_ != 1) return malformed("unexpected client-final-message");
  step_ = 2;
  auto parts = splitComma(msg);
  if (parts.size() < 3) return malformed("client-final-message incomplete");
  std::string_view cb, nonce, proofB64;
  if (!attr(parts[0], 'c', cb)) return malformed("channel binding attribute expected");
  auto cbData = base::Base64Decode(cb);
  if (!cbData || *cbData != gs2Header_) return malformed("channel binding does not match");
  if (!attr(parts[1], 'r', nonce) || nonce != nonce_) return malformed("nonce does not match");
  // Attributes between the nonce and the proof are tolerated; they stay in withoutProof and are
  // therefore signed.
  if (!attr(parts.back(), 'p', proofB64)) return malformed("proof attribute expected last");
  auto proof = base::Base64Decode(proofB64);
  if (!proof || proof->size() != 32) return malformed("invalid proof");
  // Cuts the last part and the comma before it: for "c=biws,r=abcSRV,p=AAAA" that is 22 - 6 - 1 =
  // 15 characters, leaving "c=biws,r=abcSRV".
  std::string_view withoutProof = msg.substr(0, msg.size() - parts.back().size() - 1);
  std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + std::string(withoutProof);
  std::string clientSignature = base::HmacSha256(v_.storedKey, authMessage);
  // The proof is the client key XORed with this signature, so a second XOR recovers the key. A
  // wrong password yields other bytes, whose hash differs from storedKey.
  std::string clientKey = xorBytes(*proof, clientSignature);
  if (!base::ConstantTimeEqual(base::Sha256(clientKey), v_.storedKey)) return ErrScramBadProof;
  return text("v=" + base::Base64Encode(base::HmacSha256(v_.serverKey, authMessage)));
}

// Must run before ClientFinal, which signs the clientFirstBare_ stored here.
std::string ScramClient::ClientFirst() {
  clientFirstBare_ = "n=,r=" + nonce_;
  return "n,," + clientFirstBare_;
}

base::Result<std::string> ScramClient::ClientFinal(std::string_view serverFirst) {
  auto parts = splitComma(serverFirst);
  std::string_view r, s, i;
  if (parts.size() < 3 || !attr(parts[0], 'r', r) || !attr(parts[1], 's', s) || !attr(parts[2], 'i', i))
    return base::Error("bad server-first-message");
  RAVO_TRY_ASSIGN(auto salt, base::Base64Decode(s));
  int iterations = 0;
  // Without leading digits, or with a number too large for int, from_chars leaves the 0 in place
  // and the next check refuses it.
  std::from_chars(i.data(), i.data() + i.size(), iterations);
  if (iterations < 1) return base::Error("bad iteration count");
  std::string salted = saltedPassword(password_, salt, iterations);
  std::string clientKey = base::HmacSha256(salted, "Client Key");
  std::string storedKey = base::Sha256(clientKey);
  std::string withoutProof = "c=biws,r=" + std::string(r);
  std::string authMessage = clientFirstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
  std::string proof = xorBytes(clientKey, base::HmacSha256(storedKey, authMessage));
  // Computed now, while the salted password and transcript are at hand; VerifyServerFinal needs it
  // later.
  expectedServerSig_ = base::HmacSha256(base::HmacSha256(salted, "Server Key"), authMessage);
  return text(withoutProof + ",p=" + base::Base64Encode(proof));
}

bool ScramClient::VerifyServerFinal(std::string_view serverFinal) const {
  return serverFinal == "v=" + base::Base64Encode(expectedServerSig_);
}

}  // namespace ravo::pgwire
