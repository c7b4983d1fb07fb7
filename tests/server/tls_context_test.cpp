/*
 * Checks the TLS context made for a port: its options, modes and cipher list, what real handshakes
 * negotiate with it, and what message a bad key, certificate or table entry gives. The suite
 * writes one set of key and certificate files, and the tests build their own contexts from it.
 * Handshake tests go through handshake_with, which runs the server on a second thread and the
 * client on the calling one. Failure tests go through setup_error and look for pieces of text in
 * the message.
 */
#include "server/tls_context.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "support/tls_support.hpp"

namespace tolvar {
namespace {

using test::TempDir;
using test::TlsClient;
using test::TlsClientOptions;
using test::TlsFiles;

struct TlsConnectionFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// One key pair for the whole suite: RSA generation is slow.
class TlsContextTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The directory comes first because the key and
  // certificate files are written into it.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    files_ = std::make_unique<TlsFiles>(test::write_tls_files(*dir_));
  }
  // Goes in the reverse order of the set-up, and here rather than at program exit, when statics
  // are destroyed.
  static void TearDownTestSuite() {
    files_.reset();
    dir_.reset();
  }

  // Reads files_, so it can be called only between the suite's set-up and tear-down.
  static SslConfig good_settings(const std::string& port) {
    return SslConfig{port, files_->key.string(), files_->cert.string()};
  }
  // The key is given apart from the settings, so a record can be filed under text that a port
  // number does not print as, such as "0443" for 443.
  static Config config_with(const std::string& key, const SslConfig& ssl) {
    Config config;
    config.ssl[key] = ssl;
    return config;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<TlsFiles> files_;
};
// Static members of these types need a definition outside the class; they stay null until
// SetUpTestSuite fills them.
std::unique_ptr<TempDir> TlsContextTest::dir_;
std::unique_ptr<TlsFiles> TlsContextTest::files_;

// The message of the TlsSetupError thrown by `make`, or "" when none is thrown.
template <class Make>
std::string setup_error(Make&& make) {
  // Only TlsSetupError is turned into text. An exception of another type passes through and fails
  // the test.
  try {
    make();
  } catch (const TlsSetupError& error) {
    return error.what();
  }
  return "";
}

struct Handshake {
  // Both results start as false, so an early return or a connection that could not be made reads
  // as a failed handshake.
  bool client_ok = false;
  bool server_ok = false;
  std::string protocol;
  std::string cipher;
  std::string dh_group;  // the group of a finite-field key exchange, if any
};

// Runs one handshake between a server connection made from `context` and a
// client with `options`, over a local socket pair.
Handshake handshake_with(const TlsContext& context, const TlsClientOptions& options) {
  std::array<int, 2> pair{};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) return {};
  Socket client_end(pair[0]);
  Socket server_end(pair[1]);
  // Ten seconds for each blocking read or write, set on both ends before either side starts. A
  // peer that stops answering then ends in a failed handshake and does not hang the join below.
  timeval limit{10, 0};
  for (int fd : pair) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  Handshake result;
  // Each side blocks until the other answers, so they cannot share a thread. The server writes
  // only server_ok and the client the other members, so the two need no lock.
  std::thread server([&] {
    const std::unique_ptr<SSL, TlsConnectionFree> ssl(SSL_new(context.get()));
    if (!ssl) return;
    // SSL_set_fd does not take over the descriptor: freeing the connection leaves it open, and
    // server_end stays its owner.
    SSL_set_fd(ssl.get(), server_end.get());
    result.server_ok = SSL_accept(ssl.get()) == 1;
    // OpenSSL keeps one error queue per thread, so each side clears its own. What a refused
    // handshake leaves on the calling thread would otherwise still be there for the next OpenSSL
    // call.
    ERR_clear_error();
    server_end.reset();
  });
  {
    // The client takes over its socket and lives only in this inner block, so it is gone before
    // the server thread is joined.
    TlsClient client(std::move(client_end), options);
    result.client_ok = client.handshake();
    // A refused handshake leaves the protocol and cipher empty, which is what the TLS 1.3 only
    // case expects.
    if (result.client_ok) {
      result.protocol = client.protocol();
      result.cipher = client.cipher();
      EVP_PKEY* raw = nullptr;
      if (SSL_get_peer_tmp_key(client.ssl(), &raw) == 1) {
        // SSL_get_peer_tmp_key hands the caller a key of its own to free.
        const std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
        std::array<char, 64> group{};
        // With an elliptic-curve exchange the temporary key is not of type DH, and dh_group stays
        // empty.
        if (EVP_PKEY_is_a(key.get(), "DH") &&
            EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(),
                                           group.size(), nullptr) == 1) {
          result.dh_group = group.data();
        }
      }
    }
    ERR_clear_error();
  }
  // Must come before the result is read or the function returns: the thread writes to server_ok
  // and uses locals by reference.
  server.join();
  return result;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  // getline drops the separator and yields nothing after a trailing one: "a:b" and "a:b:" both
  // give two parts, and an empty text gives none.
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

TEST_F(TlsContextTest, SetsExactlyTheRequiredOptionBitsOnTopOfTheDefaults) {
  const TlsContext context = make_tls_context(good_settings("443"));
  // An untouched context from the same library supplies the defaults, so the test does not depend
  // on which bits the library sets by itself.
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> plain(SSL_CTX_new(TLS_method()),
                                                                SSL_CTX_free);
  ASSERT_TRUE(plain);
  const std::uint64_t required = SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_SSLv3 |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
                                 SSL_OP_TLSEXT_PADDING | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_TLSv1_3;
  // Equality, not a mask: one bit too many fails as surely as one too few.
  EXPECT_EQ(SSL_CTX_get_options(context.get()), SSL_CTX_get_options(plain.get()) | required);
  EXPECT_NE(SSL_CTX_get_options(context.get()) & SSL_OP_NO_TLSv1_3, 0U);
  // The comparison above accepts whatever the defaults hold. This one also fails if the defaults
  // themselves turn off TLS 1.0, 1.1 or 1.2.
  EXPECT_EQ(SSL_CTX_get_options(context.get()) &
                (SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2),
            0U);
}

TEST_F(TlsContextTest, SetsTheFourModeBits) {
  const TlsContext context = make_tls_context(good_settings("443"));
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> plain(SSL_CTX_new(TLS_method()),
                                                                SSL_CTX_free);
  ASSERT_TRUE(plain);
  // The flags are 0x01, 0x02, 0x04 and 0x10, which make 0x17. Checking the sum first ties the
  // plain number used below to the named modes.
  EXPECT_EQ(SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS,
            0x17);
  EXPECT_EQ(SSL_CTX_get_mode(context.get()), SSL_CTX_get_mode(plain.get()) | 0x17);
}

TEST_F(TlsContextTest, OffersTheListedTls12SuitesInTheirOrder) {
  const TlsContext context = make_tls_context(good_settings("443"));
  std::vector<std::string> offered;
  // The list belongs to the context and must not be freed here.
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    // TLS 1.3 suites are configured apart from the list and never negotiated here.
    if (name.rfind("TLS_", 0) != 0) offered.push_back(name);
  }
  const std::vector<std::string> listed = split(std::string(tls_cipher_list), ':');
  // Every offered suite is listed, in the listed order (the library may lack some).
  std::size_t next = 0;
  // Both lists are walked once, and next only moves forward. With A, B, C listed, the offer A, C
  // passes by skipping B; the offer C, A runs off the end while looking for A.
  for (const std::string& name : offered) {
    SCOPED_TRACE(name);
    while (next < listed.size() && listed[next] != name) ++next;
    ASSERT_LT(next, listed.size()) << "offered out of order or not listed";
    // Steps past the match, so a suite offered twice fails as well.
    ++next;
  }
  // An order needs at least two suites to mean anything, and front() below needs one.
  ASSERT_GE(offered.size(), 2U);
  EXPECT_EQ(offered.front(), "ECDHE-ECDSA-CHACHA20-POLY1305");
  // The walk above would accept such a suite if the list named it, so its absence is checked
  // apart.
  for (const std::string& name : offered) EXPECT_EQ(name.find("DSS"), std::string::npos);
}

TEST_F(TlsContextTest, HandshakesWithTls12AndRefusesATls13OnlyClient) {
  const TlsContext context = make_tls_context(good_settings("443"));
  struct Case {
    const char* name;
    int min_version;
    int max_version;
    bool expect_ok;
    const char* protocol;
  };
  // The context has TLS 1.3 turned off, so a client that allows both versions settles on 1.2, and
  // one that insists on 1.3 shares no version and fails on both ends.
  const Case cases[] = {
      {"TLS 1.2 only", TLS1_2_VERSION, TLS1_2_VERSION, true, "TLSv1.2"},
      {"TLS 1.2 or 1.3", TLS1_2_VERSION, TLS1_3_VERSION, true, "TLSv1.2"},
      {"TLS 1.3 only", TLS1_3_VERSION, TLS1_3_VERSION, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Handshake result = handshake_with(context, {c.min_version, c.max_version, ""});
    EXPECT_EQ(result.client_ok, c.expect_ok);
    EXPECT_EQ(result.server_ok, c.expect_ok);
    EXPECT_EQ(result.protocol, c.protocol);
  }
}

TEST_F(TlsContextTest, ThePortsCipherOrderWinsOverTheClients) {
  const TlsContext context = make_tls_context(good_settings("443"));
  // The client names AES128-SHA first. Getting its second choice shows that the server's order
  // decided.
  const Handshake result = handshake_with(
      context, {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384"});
  ASSERT_TRUE(result.client_ok);
  EXPECT_EQ(result.cipher, "ECDHE-RSA-AES256-GCM-SHA384");
}

TEST_F(TlsContextTest, DheSuitesUseTheFfdhe2048Group) {
  const TlsContext context = make_tls_context(good_settings("443"));
  // Offering a single DHE suite forces a finite-field key exchange, the only kind for which
  // handshake_with reports a group.
  const Handshake result =
      handshake_with(context, {TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256"});
  ASSERT_TRUE(result.client_ok);
  EXPECT_EQ(result.cipher, "DHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(result.dh_group, "ffdhe2048");
}

TEST_F(TlsContextTest, FindsTheRecordUnderThePortsDecimalText) {
  // This overload takes a number and a table and must turn 8443 into "8443" to find the record.
  // The other overload is given the record itself.
  const TlsContext context = make_tls_context(8443, config_with("8443", good_settings("8443")));
  ASSERT_TRUE(context);
  const Handshake result = handshake_with(context, {});
  EXPECT_TRUE(result.client_ok);
}

TEST_F(TlsContextTest, FailuresNameThePortAndCarryOpensslsErrorQueue) {
  // Nothing is ever written here, so opening it as a key or as a certificate fails.
  const std::string missing = (dir_->path() / "missing.pem").string();
  struct Case {
    const char* name;
    std::uint64_t port;
    std::string table_key;
    SslConfig ssl;
    // Pieces are compared rather than the whole message, because the error text of the library is
    // not fixed by this code.
    std::vector<std::string> expected_parts;
  };
  // The cases fail at different steps. A missing file cannot be opened; a certificate given as key
  // opens but holds no private key; a foreign key loads and fails only when it is compared with
  // the certificate. In the last three the number 443 does not print as the table key, so no
  // record is found and no file matters.
  const Case cases[] = {
      {"missing key file",
       443,
       "443",
       {"443", missing, files_->cert.string()},
       {"TLS set-up of port 443 failed: cannot load the private key file \"" + missing + "\"",
        "No such file or directory", "error:"}},
      {"missing certificate file",
       443,
       "443",
       {"443", files_->key.string(), missing},
       {"TLS set-up of port 443 failed: cannot load the certificate chain file \"" + missing + "\"",
        "No such file or directory", "error:"}},
      {"certificate given as key",
       443,
       "443",
       {"443", files_->cert.string(), files_->cert.string()},
       {"TLS set-up of port 443 failed: cannot load the private key file", "error:"}},
      {"key of another certificate",
       8443,
       "8443",
       {"8443", files_->other_key.string(), files_->cert.string()},
       {"TLS set-up of port 8443 failed: the private key \"" + files_->other_key.string() +
        "\" does not match the certificate \"" + files_->cert.string() + "\": error:"}},
      {"no record for the port",
       443,
       "444",
       {"444", files_->key.string(), files_->cert.string()},
       {"TLS set-up of port 443 failed: no TLS key and certificate are configured for it"}},
      {"record under leading zeros",
       443,
       "0443",
       {"0443", files_->key.string(), files_->cert.string()},
       {"TLS set-up of port 443 failed: no TLS key and certificate"}},
      {"record under a plus sign",
       443,
       "+443",
       {"+443", files_->key.string(), files_->cert.string()},
       {"TLS set-up of port 443 failed: no TLS key and certificate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message =
        setup_error([&] { make_tls_context(c.port, config_with(c.table_key, c.ssl)); });
    ASSERT_FALSE(message.empty()) << "no error";
    for (const std::string& part : c.expected_parts) {
      EXPECT_NE(message.find(part), std::string::npos)
          << "missing \"" << part << "\" in " << message;
    }
    // Peeking does not remove an entry. One left here would be taken for the failure of some later
    // OpenSSL call on this thread.
    EXPECT_EQ(ERR_peek_error(), 0UL) << "the error queue was left behind";
  }
}

TEST_F(TlsContextTest, SettingsGivenDirectlyNameTheirPort) {
  const std::string message = setup_error([&] {
    make_tls_context(SslConfig{"9443", files_->other_key.string(), files_->cert.string()});
  });
  // rfind with position 0 can match only at the start, so this tests for a prefix; an empty
  // message fails it.
  EXPECT_EQ(message.rfind("TLS set-up of port 9443 failed: the private key", 0), 0U) << message;
}

TEST_F(TlsContextTest, StaleErrorsOfTheThreadDoNotReachTheMessage) {
  // Plants an unrelated error in this thread's queue, which a message built from an uncleared
  // queue would carry.
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  const std::string message = setup_error([&] {
    make_tls_context(SslConfig{"443", files_->other_key.string(), files_->cert.string()});
  });
  EXPECT_EQ(message.find("bad length"), std::string::npos) << message;
  // Needed beside the check above, which an empty message would pass too.
  EXPECT_NE(message.find("does not match the certificate"), std::string::npos) << message;
}

TEST_F(TlsContextTest, TheContextOutlivesTheOwnerThatMadeIt) {
  TlsContext shared;
  {
    const TlsContext owner = make_tls_context(good_settings("443"));
    // The copy shares the one context: two owners now, one after the block ends.
    shared = owner;
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_EQ(shared.use_count(), 1);
  // A full handshake shows that the context still works once its first owner is gone, beyond what
  // the count tells.
  EXPECT_TRUE(handshake_with(shared, {}).client_ok);
}

}  // namespace
}  // namespace tolvar
