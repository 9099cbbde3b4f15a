/*
 * Drives ScramServer through whole exchanges, with the published RFC 7677 messages, with
 * ScramClient as the peer, and with hand-written broken input. Besides success or failure, the
 * tests check the kind of error: a well-formed exchange with the wrong password must give
 * ErrScramBadProof, and a protocol fault must not. A ScramServer handles one exchange, so each
 * attempt builds a new one.
 */
#include "engine/pgwire/scram.hpp"

#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace ravo::pgwire {
namespace {

// RFC 7677, section 3: user "user", password "pencil".
struct Rfc7677 : ::testing::Test {
  // A failed assertion here keeps the test body from running with an empty verifier.
  void SetUp() override {
    auto salt = base::Base64Decode("W22ZaJ0SNY7soEsUEjb6gQ==");
    ASSERT_TRUE(salt);
    auto v = DeriveScramVerifier("pencil", *salt, 4096);
    ASSERT_TRUE(v);
    verifier = *v;
  }
  ScramVerifier verifier;
  const std::string clientFirst = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
  // Fixed instead of random, so that the server's answers can be compared byte for byte with the
  // expected strings.
  const std::string serverNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  const std::string serverFirst =
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  const std::string clientFinal =
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
};

TEST_F(Rfc7677, ServerAnswersTheRfcExchange) {
  ScramServer s(verifier, serverNonce);
  auto first = s.HandleClientFirst(clientFirst);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, serverFirst);
  auto last = s.HandleClientFinal(clientFinal);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(*last, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
}

TEST_F(Rfc7677, WrongProofIsBadProofNotMalformed) {
  ScramServer s(verifier, serverNonce);
  ASSERT_TRUE(s.HandleClientFirst(clientFirst));
  std::string tampered = clientFinal;
  // Turns the "n" five characters from the end into "A". That leaves valid base64 and still 32
  // decoded bytes, so the message passes every format check and fails only when the recovered key
  // is compared.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  auto last = s.HandleClientFinal(tampered);
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(ErrScramBadProof));
}

TEST(Scram, ClientAndServerAgreeOnlyOnTheRightPassword) {
  // The non-ASCII password shows that both sides feed the same raw bytes to the derivation.
  auto v = NewScramVerifier("s3cret ünïcode");
  ASSERT_TRUE(v);
  // Against one verifier: the right password, a prefix of it, and an empty one.
  for (auto [password, ok] : {std::pair{"s3cret ünïcode", true}, {"s3cret", false}, {"", false}}) {
    ScramServer s(*v, "servernonce");
    ScramClient c(password, "clientnonce");
    auto first = s.HandleClientFirst(c.ClientFirst());
    ASSERT_TRUE(first);
    auto fin = c.ClientFinal(*first);
    ASSERT_TRUE(fin);
    auto last = s.HandleClientFinal(*fin);
    EXPECT_EQ(bool(last), ok) << password;
    // Login is mutual: after accepting the proof, the server's signature must match the one the
    // client computed in ClientFinal.
    if (last) {
      EXPECT_TRUE(c.VerifyServerFinal(*last));
    }
  }
}

TEST(Scram, DecoyVerifierRefusesEveryPassword) {
  auto d = ScramDecoys::New();
  ASSERT_TRUE(d);
  for (const char* password : {"", "pw", "correct horse"}) {
    // For is called anew on each round and returns the same salt for the name, as repeated logins
    // would see.
    ScramServer s(d->For("nobody"), "n1");
    ScramClient c(password, "n0");
    auto first = s.HandleClientFirst(c.ClientFirst());
    ASSERT_TRUE(first);
    auto last = s.HandleClientFinal(*c.ClientFinal(*first));
    ASSERT_FALSE(last);
    // The error must be the one a real user's wrong password gives, or the reply would tell
    // unknown names apart.
    EXPECT_TRUE(last.error().Is(ErrScramBadProof)) << password;
  }
}

// A decoy salt is the name's own: stable across attempts, different for another name, as
// long as a real one, and different in another process (another key).
TEST(Scram, DecoySaltsArePerNameAndStable) {
  auto d = ScramDecoys::New();
  auto other = ScramDecoys::New();
  ASSERT_TRUE(d && other);
  EXPECT_EQ(d->For("alice").salt, d->For("alice").salt);
  EXPECT_NE(d->For("alice").salt, d->For("bob").salt);
  EXPECT_NE(d->For("alice").salt, other->For("alice").salt);
  // Both are 16 bytes: the decoy HMAC is cut to the length NewScramVerifier draws.
  EXPECT_EQ(d->For("alice").salt.size(), NewScramVerifier("pw")->salt.size());
  EXPECT_EQ(d->For("alice").iterations, kScramIterations);
}

TEST(Scram, MalformedMessagesAreRefused) {
  auto v = NewScramVerifier("pw");
  ASSERT_TRUE(v);
  struct Case {
    const char* first;
    const char* final;  // nullptr: the first message must fail already
  };
  // Each row breaks one rule. The server nonce is "SRV", so rows ending in "abcSRV" pass the nonce
  // check and reach the proof checks. "AAAA" decodes to 3 bytes instead of 32, and the last row
  // has a full-length proof but puts the nonce before the binding.
  const Case cases[] = {
      {"", nullptr},
      {"n,", nullptr},
      {"p=tls-server-end-point,,n=,r=abc", nullptr},  // binding was never offered
      {"x,,n=,r=abc", nullptr},
      {"n,a=admin,n=,r=abc", nullptr},  // authzid
      {"n,,m=ext,n=,r=abc", nullptr},
      {"n,,n=,r=", nullptr},
      {"n,,n=,r=a\x01", nullptr},
      {"n,,r=abc", nullptr},
      {"n,,n=,r=abc", "c=biws,r=abcSRV"},                            // no proof
      {"n,,n=,r=abc", "c=biws,r=abcXXX,p=AAAA"},                     // nonce changed
      {"n,,n=,r=abc", "c=eSws,r=abcSRV,p=AAAA"},                     // binding differs from header
      {"n,,n=,r=abc", "c=biws,r=abcSRV,p=not base64!"},
      {"n,,n=,r=abc", "c=biws,r=abcSRV,p=AAAA"},                     // proof too short
      {"n,,n=,r=abc", "r=abcSRV,c=biws,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ="},
  };
  for (const auto& c : cases) {
    ScramServer s(*v, "SRV");
    auto first = s.HandleClientFirst(c.first);
    if (c.final == nullptr) {
      EXPECT_FALSE(first) << c.first;
      continue;
    }
    // Rows with a final message need a valid first one, or the failure would come from the wrong
    // step.
    ASSERT_TRUE(first) << c.first;
    auto last = s.HandleClientFinal(c.final);
    ASSERT_FALSE(last) << c.final;
    EXPECT_FALSE(last.error().Is(ErrScramBadProof)) << c.final;
  }
  // Out of order.
  ScramServer s(*v, "SRV");
  // No first message was handled, so the step check refuses this before parsing it.
  EXPECT_FALSE(s.HandleClientFinal("c=biws,r=x,p=AAAA"));
}

TEST(Scram, BindingFlagYMustBeEchoedInTheFinalMessage) {
  // "y,,": the client could bind but the server offered no binding; the final message must
  // then carry base64("y,,") = "eSws", not "biws".
  auto v = NewScramVerifier("pw");
  ASSERT_TRUE(v);
  ScramServer s(*v, "SRV");
  ASSERT_TRUE(s.HandleClientFirst("y,,n=,r=abc"));
  // The nonce is right and the proof has 32 bytes, so the binding is the only malformed part:
  // "biws" decodes to "n,," while the server stored "y,,". Without that comparison the result
  // would be ErrScramBadProof, which the last check rules out.
  auto last = s.HandleClientFinal("c=biws,r=abcSRV,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  ASSERT_FALSE(last);
  EXPECT_FALSE(last.error().Is(ErrScramBadProof));
}

}  // namespace
}  // namespace ravo::pgwire
