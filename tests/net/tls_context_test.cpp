/*
 * Checks the contexts that make_tls_context builds, mostly by real handshakes over local socket
 * pairs and otherwise by comparing their settings with those of a bare OpenSSL context. The
 * fixture writes the key and certificate files once; the tests turn them into settings, build a
 * context and pass it to handshake_with, which accepts on a thread, connects from the calling
 * thread and returns what both ends saw. Set-ups meant to fail go through setup_error, which turns
 * the exception into its message. OpenSSL's error queue is shared state of the thread, so helpers
 * clear it and failure tests check that it is empty.
 */
#include "net/tls_context.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>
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

// Freeing the connection also drops the reference it holds on its context, which matters to the
// test of context lifetimes.
struct TlsConnectionFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// One key pair for the whole suite: RSA generation is slow. Two more, for
// hosts with a pair of their own, have the subjects CN=alpha.example and
// CN=beta.example.
class TlsContextTest : public ::testing::Test {
 protected:
  // Runs once before the first test. Each directory is made before the files written into it. The
  // pair written without a name is the port's own, which the handshakes see as CN=localhost.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    files_ = std::make_unique<TlsFiles>(test::write_tls_files(*dir_));
    alpha_dir_ = std::make_unique<TempDir>();
    alpha_ = std::make_unique<TlsFiles>(test::write_tls_files(*alpha_dir_, "alpha.example"));
    beta_dir_ = std::make_unique<TempDir>();
    beta_ = std::make_unique<TlsFiles>(test::write_tls_files(*beta_dir_, "beta.example"));
  }
  static void TearDownTestSuite() {
    files_.reset();
    dir_.reset();
    alpha_.reset();
    alpha_dir_.reset();
    beta_.reset();
    beta_dir_.reset();
  }

  // The baseline of most tests: key and certificate, nothing said about protocols or HTTP/2. Such
  // a port serves TLS 1.2 but not 1.3 and leaves ALPN unanswered, as tests below establish.
  static SslConfig good_settings(const std::string& port) {
    return SslConfig{port, files_->key.string(), files_->cert.string()};
  }
  // The table key is passed apart from the port text inside the record, so that a test can file a
  // record under a key that does not match, such as "0443".
  static Config config_with(const std::string& key, const SslConfig& ssl) {
    Config config;
    config.ssl[key] = ssl;
    return config;
  }

  // Static because SetUpTestSuite runs before any fixture object exists. The tests share these and
  // only read them, so their order does not matter.
  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<TlsFiles> files_;
  static std::unique_ptr<TempDir> alpha_dir_;
  static std::unique_ptr<TlsFiles> alpha_;
  static std::unique_ptr<TempDir> beta_dir_;
  static std::unique_ptr<TlsFiles> beta_;
};
std::unique_ptr<TempDir> TlsContextTest::dir_;
std::unique_ptr<TlsFiles> TlsContextTest::files_;
std::unique_ptr<TempDir> TlsContextTest::alpha_dir_;
std::unique_ptr<TlsFiles> TlsContextTest::alpha_;
std::unique_ptr<TempDir> TlsContextTest::beta_dir_;
std::unique_ptr<TlsFiles> TlsContextTest::beta_;

// The deleter of the shared pointer below. Sharing lets one session be held by the result of one
// handshake and the extras of the next, and be freed once, with the last copy.
struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::shared_ptr<SSL_SESSION>;

// The message of the TlsSetupError thrown by `make`, or "" when none is thrown.
template <class Make>
std::string setup_error(Make&& make) {
  // Only TlsSetupError is caught: an exception of another type passes through and fails the test
  // instead of being taken for a set-up message.
  try {
    make();
  } catch (const TlsSetupError& error) {
    return error.what();
  }
  return "";
}

// What a client sends besides its versions and suites.
struct ClientExtras {
  std::string server_name;        // SNI; empty: none
  std::vector<std::string> alpn;  // offered in this order; empty: no ALPN
  Session resume;                 // a session to resume; null: a full handshake
  bool keep_session = false;      // read the session (and TLS 1.3 tickets) afterwards
};

// Two threads fill this in: the server's writes server_ok, the client's the rest, and it is read
// after the join. When the client's handshake fails, the fields after server_ok keep their
// defaults, which is why refused cases expect an empty protocol.
struct Handshake {
  bool client_ok = false;
  bool server_ok = false;
  std::string protocol;
  std::string cipher;
  std::string dh_group;     // the group of a finite-field key exchange, if any
  std::string alpn;         // the protocol the server chose; empty: no ALPN answer
  std::string certificate;  // the subject of the server's certificate: "/CN=..."
  bool resumed = false;
  Session session;  // when keep_session was asked
};

// ALPN's wire form puts one length byte before each name: {"h2", "http/1.1"} becomes 2, "h2", 8,
// "http/1.1", 12 bytes in all. The single byte limits a name to 255 characters.
std::string wire_list(const std::vector<std::string>& names) {
  std::string wire;
  for (const std::string& name : names) {
    wire += static_cast<char>(name.size());
    wire += name;
  }
  return wire;
}

// Must run before the handshake, since all of this goes into the client's first message or decides
// how it is built. A failed ASSERT leaves only this function: the failure is recorded and the
// caller goes on to the handshake.
void offer_extras(SSL* ssl, const ClientExtras& extras) {
  if (!extras.server_name.empty()) {
    ASSERT_EQ(SSL_set_tlsext_host_name(ssl, extras.server_name.c_str()), 1);
  }
  if (!extras.alpn.empty()) {
    const std::string wire = wire_list(extras.alpn);
    // Returns 0 on success.
    ASSERT_EQ(SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned int>(wire.size())),
              0);
  }
  if (extras.resume) {
    // OpenSSL takes a reference of its own, so the caller's session stays valid and can be offered
    // again.
    ASSERT_EQ(SSL_set_session(ssl, extras.resume.get()), 1);
  }
  // The server end closes without a close alert; the session must stay
  // resumable all the same.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

// Call it after a successful handshake. The protocol name and the certificate are lent by the
// connection, so they are copied here; the result may then outlive the client.
void read_outcome(SSL* ssl, Handshake& result) {
  const unsigned char* alpn = nullptr;
  unsigned int alpn_length = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
  // The name has no terminating zero, so its length must be used. A null pointer means that the
  // server chose nothing, and the field stays empty.
  if (alpn != nullptr) result.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
  if (X509* peer = SSL_get0_peer_certificate(ssl)) {
    // X509_NAME_oneline writes at most the given size, terminator included, in the form
    // "/CN=alpha.example" that the tests compare with.
    std::array<char, 256> subject{};
    X509_NAME_oneline(X509_get_subject_name(peer), subject.data(), subject.size());
    result.certificate = subject.data();
  }
  result.resumed = SSL_session_reused(ssl) == 1;
}

// Runs one handshake between a server connection made from `context` and a
// client with `options` and `extras`, over a local socket pair.
Handshake handshake_with(const TlsContext& context, const TlsClientOptions& options,
                         const ClientExtras& extras = {}) {
  std::array<int, 2> pair{};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) return {};
  Socket client_end(pair[0]);
  Socket server_end(pair[1]);
  // Ten seconds for each blocking call at both ends and in both directions. A side whose peer
  // stops answering gets an error instead of waiting for ever, so the join below returns and a
  // fault shows as a failed handshake.
  timeval limit{10, 0};
  for (int fd : pair) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  Handshake result;
  // Both ends block on each other's messages, so they need a thread each. The lambda works on the
  // caller's context, result and socket by reference, which is sound because the function joins
  // before it returns.
  std::thread server([&] {
    const std::unique_ptr<SSL, TlsConnectionFree> ssl(SSL_new(context.get()));
    if (!ssl) return;
    // SSL_set_fd does not take the descriptor over: closing it remains the Socket's work.
    SSL_set_fd(ssl.get(), server_end.get());
    result.server_ok = SSL_accept(ssl.get()) == 1;
    // The queue belongs to the thread that made the calls, so each side clears its own.
    ERR_clear_error();
    // Closing here is what ends the client's read_all. Left open, the socket would keep that read
    // waiting until the ten seconds are over.
    server_end.reset();
  });
  {
    // The client lives in a block of its own, so that it is gone before the join. If it gave up
    // early, a server still inside SSL_accept sees the connection end instead of waiting for its
    // time limit.
    TlsClient client(std::move(client_end), options);
    offer_extras(client.ssl(), extras);
    result.client_ok = client.handshake();
    if (result.client_ok) {
      read_outcome(client.ssl(), result);
      if (extras.keep_session) {
        // TLS 1.3 tickets come after the handshake: read up to the end.
        static_cast<void>(client.read_all());
        // Taken after the read, because a TLS 1.3 session can be resumed only once a ticket has
        // arrived. The call returns a reference of our own, so the session outlives the
        // connection.
        result.session = Session(SSL_get1_session(client.ssl()), SessionFree{});
        // The connection counts as ended in order: OpenSSL spoils the session
        // of a connection freed in the middle of things.
        SSL_set_shutdown(client.ssl(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      }
      result.protocol = client.protocol();
      result.cipher = client.cipher();
      EVP_PKEY* raw = nullptr;
      if (SSL_get_peer_tmp_key(client.ssl(), &raw) == 1) {
        // The caller owns the key that OpenSSL returns. It is the server's temporary key; with an
        // elliptic-curve exchange it is not of type DH, and dh_group stays empty.
        const std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
        std::array<char, 64> group{};
        if (EVP_PKEY_is_a(key.get(), "DH") &&
            EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(),
                                           group.size(), nullptr) == 1) {
          result.dh_group = group.data();
        }
      }
    }
    // Tests look at this thread's queue afterwards, and an entry left by an expected failure would
    // be blamed on a later call.
    ERR_clear_error();
  }
  // Nothing may read the result before this point, since the server's thread writes server_ok into
  // it.
  server.join();
  return result;
}

// "a:b" gives "a" and "b". An empty text gives no parts, and a separator at the very end adds no
// empty one.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

TEST_F(TlsContextTest, SetsExactlyTheRequiredOptionBitsOnTopOfTheDefaults) {
  const TlsContext context = make_tls_context(good_settings("443"));
  // The defaults are read from a fresh context instead of being written down, because they depend
  // on the library in use.
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> plain(SSL_CTX_new(TLS_method()),
                                                                SSL_CTX_free);
  ASSERT_TRUE(plain);
  // Compared for equality after adding these to the defaults, so an extra bit fails the test as
  // well as a missing one. The TLS 1.3 bit belongs here because these settings say nothing about
  // protocols.
  const std::uint64_t required = SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_SSLv3 |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
                                 SSL_OP_TLSEXT_PADDING | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_TLSv1_3;
  EXPECT_EQ(SSL_CTX_get_options(context.get()), SSL_CTX_get_options(plain.get()) | required);
  EXPECT_NE(SSL_CTX_get_options(context.get()) & SSL_OP_NO_TLSv1_3, 0U);
  EXPECT_EQ(SSL_CTX_get_options(context.get()) &
                (SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2),
            0U);
}

TEST_F(TlsContextTest, SetsTheFourModeBits) {
  const TlsContext context = make_tls_context(good_settings("443"));
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> plain(SSL_CTX_new(TLS_method()),
                                                                SSL_CTX_free);
  ASSERT_TRUE(plain);
  // Ties the number to the names: 0x01 + 0x02 + 0x04 + 0x10 = 0x17. The comparison below adds the
  // defaults, which may already contain some of these bits.
  EXPECT_EQ(SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS,
            0x17);
  EXPECT_EQ(SSL_CTX_get_mode(context.get()), SSL_CTX_get_mode(plain.get()) | 0x17);
}

TEST_F(TlsContextTest, OffersTheListedTls12SuitesInTheirOrder) {
  const TlsContext context = make_tls_context(good_settings("443"));
  std::vector<std::string> offered;
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    // TLS 1.3 suites are configured apart from the list and never negotiated here.
    if (name.rfind("TLS_", 0) != 0) offered.push_back(name);
  }
  const std::vector<std::string> listed = split(std::string(tls_cipher_list), ':');
  // Every offered suite is listed, in the listed order (the library may lack some).
  std::size_t next = 0;
  // One position moves forward through the listed names and never back. With A, B, C listed, A
  // then C passes, skipping B; C then A leaves the position at the end on A and fails. Stepping
  // past each match also makes a repeated suite fail.
  for (const std::string& name : offered) {
    SCOPED_TRACE(name);
    while (next < listed.size() && listed[next] != name) ++next;
    ASSERT_LT(next, listed.size()) << "offered out of order or not listed";
    ++next;
  }
  // An empty list would pass the loop above, so a minimum is asked for before the first entry is
  // read.
  ASSERT_GE(offered.size(), 2U);
  EXPECT_EQ(offered.front(), "ECDHE-ECDSA-CHACHA20-POLY1305");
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
  // The middle row shows the port bringing a client of both versions down to 1.2. In the last row
  // the two have no version in common: both ends must fail, and the protocol keeps its empty
  // default.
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
  // The client puts AES128-SHA first. A server that followed the client's order would choose it,
  // so getting the other suite shows that the port's order decides.
  const Handshake result = handshake_with(
      context, {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384"});
  ASSERT_TRUE(result.client_ok);
  EXPECT_EQ(result.cipher, "ECDHE-RSA-AES256-GCM-SHA384");
}

TEST_F(TlsContextTest, DheSuitesUseTheFfdhe2048Group) {
  const TlsContext context = make_tls_context(good_settings("443"));
  // A finite-field suite is all this client offers for TLS 1.2, so the server has to send a key
  // from its own group, and its name can be read.
  const Handshake result =
      handshake_with(context, {TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256"});
  ASSERT_TRUE(result.client_ok);
  EXPECT_EQ(result.cipher, "DHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(result.dh_group, "ffdhe2048");
}

TEST_F(TlsContextTest, FindsTheRecordUnderThePortsDecimalText) {
  // The port comes as a number and the table is keyed by text, so 8443 must be turned into "8443"
  // to find the record.
  const TlsContext context = make_tls_context(8443, config_with("8443", good_settings("8443")));
  ASSERT_TRUE(context);
  const Handshake result = handshake_with(context, {});
  EXPECT_TRUE(result.client_ok);
}

TEST_F(TlsContextTest, FailuresNameThePortAndCarryOpensslsErrorQueue) {
  const std::string missing = (dir_->path() / "missing.pem").string();
  struct Case {
    const char* name;
    std::uint64_t port;
    std::string table_key;
    SslConfig ssl;
    std::vector<std::string> expected_parts;
  };
  // Each part is looked for anywhere in the message, so a row pins the port, the file and the
  // cause without fixing the text between them. The last three rows file a good pair under another
  // key: the lookup compares texts, so port 443 finds neither "0443" nor "+443" although their
  // numbers are equal.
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
    // OpenSSL calls on this thread would otherwise find the old entry and could report it as the
    // cause of an unrelated failure.
    EXPECT_EQ(ERR_peek_error(), 0UL) << "the error queue was left behind";
  }
}

TEST_F(TlsContextTest, SettingsGivenDirectlyNameTheirPort) {
  const std::string message = setup_error([&] {
    make_tls_context(SslConfig{"9443", files_->other_key.string(), files_->cert.string()});
  });
  // rfind with position 0 matches at the very start or not at all, so it tests that the message
  // begins with this text. No table is involved here: the port is taken from the settings
  // themselves.
  EXPECT_EQ(message.rfind("TLS set-up of port 9443 failed: the private key", 0), 0U) << message;
}

TEST_F(TlsContextTest, StaleErrorsOfTheThreadDoNotReachTheMessage) {
  // Puts an unrelated error into the queue before the set-up starts. The message must name the
  // mismatched key and must not pick up this older entry.
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  const std::string message = setup_error([&] {
    make_tls_context(SslConfig{"443", files_->other_key.string(), files_->cert.string()});
  });
  EXPECT_EQ(message.find("bad length"), std::string::npos) << message;
  EXPECT_NE(message.find("does not match the certificate"), std::string::npos) << message;
}

TEST_F(TlsContextTest, TheContextOutlivesTheOwnerThatMadeIt) {
  TlsContext shared;
  {
    const TlsContext owner = make_tls_context(good_settings("443"));
    shared = owner;
    // Two holders, the owner and the copy. Once the block has ended the copy is the last one, and
    // the handshake shows that the context still works and was not merely still counted.
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_TRUE(handshake_with(shared, {}).client_ok);
}

// Works on a copy, so one set of base settings can serve several cases. Marking the protocols as
// given matters even for TLS 1.2 alone: the version served is then the same as by default, but the
// port counts as using new settings.
SslConfig with_protocols(SslConfig ssl, bool tls12, bool tls13) {
  ssl.tls12 = tls12;
  ssl.tls13 = tls13;
  ssl.protocols_given = true;
  return ssl;
}

// Leaves the protocol fields alone, so HTTP/2 can be tried both with and without protocols given.
SslConfig with_http2(SslConfig ssl) {
  ssl.http2 = true;
  return ssl;
}

TEST_F(TlsContextTest, ProtocolsGivenDecideTheVersionsServed) {
  const SslConfig port = good_settings("443");
  struct Case {
    const char* name;
    SslConfig ssl;
    int min_version;  // of the client
    int max_version;
    bool expect_ok;
    const char* protocol;
  };
  // Each row sets a port's versions against a client's range. Where the ranges overlap the highest
  // common version must win; where they do not, both ends must fail. The last row has no protocols
  // given and must behave like TLS 1.2 alone.
  const Case cases[] = {
      {"1.2 and 1.3, client of both", with_protocols(port, true, true), TLS1_2_VERSION,
       TLS1_3_VERSION, true, "TLSv1.3"},
      {"1.2 and 1.3, client of 1.2", with_protocols(port, true, true), TLS1_2_VERSION,
       TLS1_2_VERSION, true, "TLSv1.2"},
      {"1.2 and 1.3, client of 1.3", with_protocols(port, true, true), TLS1_3_VERSION,
       TLS1_3_VERSION, true, "TLSv1.3"},
      {"1.2 and 1.3, client of 1.1", with_protocols(port, true, true), TLS1_1_VERSION,
       TLS1_1_VERSION, false, ""},
      {"1.3 alone, client of both", with_protocols(port, false, true), TLS1_2_VERSION,
       TLS1_3_VERSION, true, "TLSv1.3"},
      {"1.3 alone, client of 1.2", with_protocols(port, false, true), TLS1_2_VERSION,
       TLS1_2_VERSION, false, ""},
      {"1.2 given, client of both", with_protocols(port, true, false), TLS1_2_VERSION,
       TLS1_3_VERSION, true, "TLSv1.2"},
      {"1.2 given, client of 1.3", with_protocols(port, true, false), TLS1_3_VERSION,
       TLS1_3_VERSION, false, ""},
      {"not given, client of both", port, TLS1_2_VERSION, TLS1_3_VERSION, true, "TLSv1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsContext context = make_tls_context(c.ssl);
    TlsClientOptions options{c.min_version, c.max_version, ""};
    // The client library refuses to offer old versions below its own level.
    if (c.max_version < TLS1_2_VERSION) options.cipher_list = "ALL:@SECLEVEL=0";
    const Handshake result = handshake_with(context, options);
    EXPECT_EQ(result.client_ok, c.expect_ok);
    EXPECT_EQ(result.server_ok, c.expect_ok);
    EXPECT_EQ(result.protocol, c.protocol);
  }
}

TEST_F(TlsContextTest, Tls13OffersItsOwnSuitesAndKeepsTheTls12ListAndOrder) {
  const TlsContext context = make_tls_context(with_protocols(good_settings("443"), true, true));
  const Handshake tls13 = handshake_with(context, {TLS1_3_VERSION, TLS1_3_VERSION, ""});
  ASSERT_TRUE(tls13.client_ok);
  // OpenSSL's names for TLS 1.3 suites begin with "TLS_", so the prefix is enough and the test
  // does not depend on which of them is preferred.
  EXPECT_EQ(tls13.cipher.rfind("TLS_", 0), 0U) << tls13.cipher;
  // The same client as in the test of the port's order above: turning TLS 1.3 on must change
  // neither the TLS 1.2 order nor the group checked below.
  const Handshake tls12 = handshake_with(
      context, {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384"});
  ASSERT_TRUE(tls12.client_ok);
  EXPECT_EQ(tls12.cipher, "ECDHE-RSA-AES256-GCM-SHA384");
  const Handshake dhe =
      handshake_with(context, {TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256"});
  EXPECT_EQ(dhe.dh_group, "ffdhe2048");
}

TEST_F(TlsContextTest, AlpnIsAnsweredWithHttp11OnlyWhenThePortUsesNewSettings) {
  const TlsContext old_style = make_tls_context(good_settings("443"));
  const TlsContext given = make_tls_context(with_protocols(good_settings("443"), true, true));
  // Turns ALPN on by the settings' own flag, with no protocols given and no hosts, to show that
  // the flag is enough.
  const TlsContext alpn_only = make_tls_context(TlsPortSettings{good_settings("443"), true, {}});
  struct Case {
    const char* name;
    const TlsContext* context;
    std::vector<std::string> offered;
    const char* chosen;
  };
  // Names must match in full: "http/1.10" begins with "http/1.1" but gets no answer. Without
  // HTTP/2 on the port, "h2" is passed over, whether it is offered first or alone.
  const Case cases[] = {
      {"no new settings", &old_style, {"http/1.1"}, ""},
      {"no new settings, h2 first", &old_style, {"h2", "http/1.1"}, ""},
      {"protocols given", &given, {"http/1.1"}, "http/1.1"},
      {"protocols given, h2 first", &given, {"h2", "http/1.1"}, "http/1.1"},
      {"protocols given, h2 alone", &given, {"h2"}, ""},
      {"protocols given, unknown names around", &given, {"spdy/3", "http/1.1", "x"}, "http/1.1"},
      {"protocols given, a longer name that begins alike", &given, {"http/1.10"}, ""},
      {"protocols given, no ALPN offered", &given, {}, ""},
      {"ALPN alone", &alpn_only, {"http/1.0", "http/1.1"}, "http/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientExtras extras;
    extras.alpn = c.offered;
    const Handshake result =
        handshake_with(*c.context, {TLS1_2_VERSION, TLS1_3_VERSION, ""}, extras);
    // An offer the port cannot take never fails the handshake.
    EXPECT_TRUE(result.client_ok);
    EXPECT_TRUE(result.server_ok);
    EXPECT_EQ(result.alpn, c.chosen);
  }
}

TEST_F(TlsContextTest, Http2IsAnsweredFirstInTheServersOrder) {
  const SslConfig port = good_settings("443");
  // Through the configuration, as the server builds its ports.
  const TlsContext http2 = make_tls_context(443, config_with("443", with_http2(port)));
  const TlsContext http2_tls13 = make_tls_context(with_http2(with_protocols(port, false, true)));
  const TlsContext http1 = make_tls_context(with_protocols(port, true, true));
  Config kept = config_with("443", port);
  // A keep-alive time counts as a new setting and turns ALPN on. It belongs to the whole
  // configuration and not to the port's record, so this context has to be built from a Config.
  kept.keepalive_timeout = 5;
  const TlsContext http1_kept = make_tls_context(443, kept);
  struct Case {
    const char* name;
    const TlsContext* context;
    int version;  // of the client, alone
    std::vector<std::string> offered;
    const char* chosen;
  };
  // The second row is the telling one: the client prefers HTTP/1.1 and still gets h2. "h2c" checks
  // that a name which merely begins with "h2" is not taken for it.
  const Case cases[] = {
      {"h2 then HTTP/1.1", &http2, TLS1_2_VERSION, {"h2", "http/1.1"}, "h2"},
      {"HTTP/1.1 then h2: the server's order wins",
       &http2,
       TLS1_2_VERSION,
       {"http/1.1", "h2"},
       "h2"},
      {"h2 alone", &http2, TLS1_2_VERSION, {"h2"}, "h2"},
      {"HTTP/1.1 alone", &http2, TLS1_2_VERSION, {"http/1.1"}, "http/1.1"},
      {"neither", &http2, TLS1_2_VERSION, {"spdy/3", "h2c", "http/1.0"}, ""},
      {"no ALPN offered", &http2, TLS1_2_VERSION, {}, ""},
      {"TLS 1.3, h2 then HTTP/1.1", &http2_tls13, TLS1_3_VERSION, {"h2", "http/1.1"}, "h2"},
      {"TLS 1.3, HTTP/1.1 alone", &http2_tls13, TLS1_3_VERSION, {"http/1.1"}, "http/1.1"},
      {"without http2, protocols given", &http1, TLS1_3_VERSION, {"h2", "http/1.1"}, "http/1.1"},
      {"without http2, kept connections",
       &http1_kept,
       TLS1_2_VERSION,
       {"h2", "http/1.1"},
       "http/1.1"},
      {"without http2, h2 alone", &http1, TLS1_2_VERSION, {"h2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientExtras extras;
    extras.alpn = c.offered;
    const Handshake result = handshake_with(*c.context, {c.version, c.version, ""}, extras);
    EXPECT_TRUE(result.client_ok);
    EXPECT_TRUE(result.server_ok);
    EXPECT_EQ(result.alpn, c.chosen);
  }
}

TEST_F(TlsContextTest, Http2OverTls12GetsAnEphemeralAeadSuite) {
  const TlsContext context = make_tls_context(with_http2(good_settings("443")));
  ClientExtras extras;
  extras.alpn = {"h2"};
  // A client that lists CBC and static-RSA suites first still gets the suite
  // every HTTP/2 endpoint must support.
  const Handshake result =
      handshake_with(context,
                     {TLS1_2_VERSION, TLS1_2_VERSION,
                      "AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256"},
                     extras);
  ASSERT_TRUE(result.client_ok);
  EXPECT_EQ(result.alpn, "h2");
  EXPECT_EQ(result.cipher, "ECDHE-RSA-AES128-GCM-SHA256");
}

TEST_F(TlsContextTest, PortSettingsTakeTheHostsOfTheirPortAndTurnAlpnOnForNewSettings) {
  // Builds a host entry from a port and two file names. The names used below belong to no real
  // files: tls_port_settings passes them on, and nothing here loads them.
  const auto host = [](const std::string& port, const std::string& key, const std::string& cert) {
    HostConfig entry;
    entry.port = port;
    entry.tls_key = key;
    entry.tls_cert = cert;
    return entry;
  };
  Config config;
  config.ssl["443"] = good_settings("443");
  config.ssl["8443"] = with_protocols(good_settings("8443"), true, true);
  config.ssl["9443"] = good_settings("9443");
  // Of these five hosts port 443 must get two. The first has no pair of its own, one belongs to
  // port 9443, and "0443" is a different text from "443".
  config.put_host("plain.example:443", host("443", "", ""));
  config.put_host("alpha.example:443", host("443", "a.key", "a.crt"));
  config.put_host("alpha.example:9443", host("9443", "other.key", "other.crt"));
  config.put_host("beta.example:443", host("443", "b.key", "b.crt"));
  config.put_host("beta.example:0443", host("0443", "x.key", "x.crt"));

  const TlsPortSettings port443 = tls_port_settings(443, config);
  EXPECT_EQ(port443.ssl.key, files_->key.string());
  ASSERT_EQ(port443.hosts.size(), 2U);
  EXPECT_EQ(port443.hosts[0].host_key, "alpha.example:443");
  EXPECT_EQ(port443.hosts[0].key, "a.key");
  EXPECT_EQ(port443.hosts[0].cert, "a.crt");
  EXPECT_EQ(port443.hosts[1].host_key, "beta.example:443");
  // The record of port 443 gives no protocols, so the hosts' pairs are what turns ALPN on here.
  EXPECT_TRUE(port443.alpn) << "hosts with their own pair";

  const TlsPortSettings port8443 = tls_port_settings(8443, config);
  EXPECT_TRUE(port8443.hosts.empty());
  EXPECT_TRUE(port8443.alpn) << "protocols given";

  // This configuration grows step by step, so the order of the checks matters: no new setting,
  // then a request limit, which alone changes nothing, then a keep-alive time, which turns ALPN
  // on.
  Config plain;
  plain.ssl["443"] = good_settings("443");
  plain.put_host("plain.example:443", host("443", "", ""));
  EXPECT_FALSE(tls_port_settings(443, plain).alpn) << "no new settings";
  plain.keepalive_requests = 5;
  EXPECT_FALSE(tls_port_settings(443, plain).alpn) << "a request limit without a time";
  plain.keepalive_timeout = 1;
  EXPECT_TRUE(tls_port_settings(443, plain).alpn) << "kept connections";

  const TlsPortSettings http2 =
      tls_port_settings(443, config_with("443", with_http2(good_settings("443"))));
  EXPECT_TRUE(http2.alpn) << "HTTP/2";
  EXPECT_TRUE(http2.ssl.http2);
}

// A port (CN=localhost) whose hosts alpha and beta have pairs of their own
// and gamma has none.
TlsPortSettings three_hosts(const SslConfig& port, const TlsFiles& alpha, const TlsFiles& beta) {
  // The false leaves ALPN off, and tests that need it set it afterwards. Beta's key has capitals
  // and a trailing dot, so that the configured name must be normalised as well as the one the
  // client sends. Gamma is absent because a host without a pair adds nothing to these settings.
  return TlsPortSettings{port,
                         false,
                         {{"alpha.example:443", alpha.key.string(), alpha.cert.string()},
                          {"Beta.Example.:443", beta.key.string(), beta.cert.string()}}};
}

TEST_F(TlsContextTest, TheServerNamePicksTheHostsPairAsDnsComparesNames) {
  struct Case {
    const char* name;
    std::string server_name;
    const char* certificate;
  };
  const Case cases[] = {
      {"no server name", "", "/CN=localhost"},
      {"a host's name", "alpha.example", "/CN=alpha.example"},
      {"in another case", "ALPHA.Example", "/CN=alpha.example"},
      {"with the root's dot", "alpha.example.", "/CN=alpha.example"},
      {"with two dots", "alpha.example..", "/CN=localhost"},
      {"a key written in capitals with a dot", "beta.example", "/CN=beta.example"},
      {"a host without a pair of its own", "gamma.example", "/CN=localhost"},
      {"an unknown name", "unknown.example", "/CN=localhost"},
      {"a part of a name", "alpha", "/CN=localhost"},
      {"a longer name", "www.alpha.example", "/CN=localhost"},
  };
  // TLS 1.3 chooses the certificate at another point of the handshake than
  // TLS 1.2: both are tried, each on a port of that version alone.
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // The two comparisons turn on exactly the version of this round, so the port cannot fall back
    // to the other one.
    const TlsContext context = make_tls_context(three_hosts(
        with_protocols(good_settings("443"), version == TLS1_2_VERSION, version == TLS1_3_VERSION),
        *alpha_, *beta_));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
      ClientExtras extras;
      extras.server_name = c.server_name;
      const Handshake result = handshake_with(context, {version, version, ""}, extras);
      EXPECT_TRUE(result.client_ok);
      EXPECT_EQ(result.certificate, c.certificate);
    }
  }
}

TEST_F(TlsContextTest, AHostsPairAnswersAlpnAndTheVersionsOfItsPort) {
  TlsPortSettings settings =
      three_hosts(with_protocols(good_settings("443"), false, true), *alpha_, *beta_);
  // three_hosts leaves this off, and the host could not answer ALPN without it.
  settings.alpn = true;
  const TlsContext context = make_tls_context(settings);
  ClientExtras extras;
  extras.server_name = "alpha.example";
  extras.alpn = {"h2", "http/1.1"};
  const Handshake result = handshake_with(context, {TLS1_2_VERSION, TLS1_3_VERSION, ""}, extras);
  ASSERT_TRUE(result.client_ok);
  EXPECT_EQ(result.certificate, "/CN=alpha.example");
  EXPECT_EQ(result.alpn, "http/1.1");
  EXPECT_EQ(result.protocol, "TLSv1.3");
  // The port serves TLS 1.3 alone. Choosing alpha's pair must not bring TLS 1.2 back, so this
  // client is refused even under a host's name.
  EXPECT_FALSE(handshake_with(context, {TLS1_2_VERSION, TLS1_2_VERSION, ""}, extras).client_ok);
}

TEST_F(TlsContextTest, EveryPairOfAnHttp2PortAnswersH2) {
  struct Case {
    const char* name;
    std::string server_name;
    std::vector<std::string> offered;
    const char* certificate;
    const char* chosen;
  };
  // The certificate shows which pair answered and the protocol shows that it follows the port's
  // HTTP/2 setting. The row offering "h3" alone checks that a host's pair also lets an offer
  // without a match pass unanswered.
  const Case cases[] = {
      {"a host's pair", "alpha.example", {"http/1.1", "h2"}, "/CN=alpha.example", "h2"},
      {"a host's pair, HTTP/1.1 alone",
       "alpha.example",
       {"http/1.1"},
       "/CN=alpha.example",
       "http/1.1"},
      {"a host's pair, neither", "alpha.example", {"h3"}, "/CN=alpha.example", ""},
      {"another host's pair", "beta.example", {"h2", "http/1.1"}, "/CN=beta.example", "h2"},
      {"the port's pair", "gamma.example", {"h2", "http/1.1"}, "/CN=localhost", "h2"},
  };
  // TLS 1.3 moves to the host's context at another point of the handshake
  // than TLS 1.2: both are tried.
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsPortSettings settings =
        three_hosts(with_http2(with_protocols(good_settings("443"), true, true)), *alpha_, *beta_);
    settings.alpn = true;
    // The context serves both versions; the client's range, set to one version, decides which way
    // the handshake takes.
    const TlsContext context = make_tls_context(settings);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
      ClientExtras extras;
      extras.server_name = c.server_name;
      extras.alpn = c.offered;
      const Handshake result = handshake_with(context, {version, version, ""}, extras);
      ASSERT_TRUE(result.client_ok);
      EXPECT_EQ(result.certificate, c.certificate);
      EXPECT_EQ(result.alpn, c.chosen);
    }
  }
}

TEST_F(TlsContextTest, SessionsResumeOnEveryPairOfThePort) {
  struct Case {
    const char* name;
    int version;
    std::string server_name;
    const char* certificate;
  };
  const Case cases[] = {
      {"TLS 1.2, the port's pair", TLS1_2_VERSION, "", "/CN=localhost"},
      {"TLS 1.2, a host's pair", TLS1_2_VERSION, "alpha.example", "/CN=alpha.example"},
      {"TLS 1.2, an unknown name", TLS1_2_VERSION, "unknown.example", "/CN=localhost"},
      {"TLS 1.3, the port's pair", TLS1_3_VERSION, "", "/CN=localhost"},
      {"TLS 1.3, a host's pair", TLS1_3_VERSION, "alpha.example", "/CN=alpha.example"},
      {"TLS 1.3, another host's pair", TLS1_3_VERSION, "beta.example", "/CN=beta.example"},
  };
  // One context serves all rows, because a session can be resumed only where the server still
  // recognises what it issued.
  const TlsContext context = make_tls_context(
      three_hosts(with_protocols(good_settings("443"), true, true), *alpha_, *beta_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsClientOptions versions{c.version, c.version, ""};
    ClientExtras first;
    first.server_name = c.server_name;
    first.keep_session = true;
    const Handshake full = handshake_with(context, versions, first);
    ASSERT_TRUE(full.client_ok);
    // Guards the checks below: if a first connection could count as resumed, they would prove
    // nothing.
    EXPECT_FALSE(full.resumed);
    EXPECT_EQ(full.certificate, c.certificate);
    ASSERT_TRUE(full.session);
    ASSERT_EQ(SSL_SESSION_is_resumable(full.session.get()), 1);

    // A copy of the first extras, so the server name stays the same and keep_session stays on.
    // That second point is what makes the resumed connection deliver a session for the third one.
    ClientExtras again = first;
    again.resume = full.session;
    const Handshake resumed = handshake_with(context, versions, again);
    EXPECT_TRUE(resumed.client_ok);
    EXPECT_TRUE(resumed.server_ok);
    EXPECT_TRUE(resumed.resumed);
    // A resumed handshake sends no certificate; the client reports the one kept in the session.
    // The check therefore shows that the session belongs to the right pair.
    EXPECT_EQ(resumed.certificate, c.certificate);
    // The resumed session's tickets resume in turn.
    ASSERT_TRUE(resumed.session);
    again.resume = resumed.session;
    EXPECT_TRUE(handshake_with(context, versions, again).resumed);
  }
}

TEST_F(TlsContextTest, APortWithoutNewSettingsResumesAsBefore) {
  // The default settings resume too. No server name is sent, so this is the port's own pair.
  const TlsContext context = make_tls_context(good_settings("443"));
  ClientExtras first;
  first.keep_session = true;
  const Handshake full = handshake_with(context, {}, first);
  ASSERT_TRUE(full.session);
  ClientExtras again;
  again.resume = full.session;
  EXPECT_TRUE(handshake_with(context, {}, again).resumed);
}

TEST_F(TlsContextTest, AHostsPairThatFailsNamesThePortTheHostAndTheFile) {
  const std::string missing = (dir_->path() / "missing.pem").string();
  struct Case {
    const char* name;
    TlsHostPair host;
    std::string expected;
  };
  // Each text is the beginning of the expected message: port, host, then file. In the last row the
  // host key holds a real tab, which must come out as a backslash and a "t", so that a control
  // character in a key cannot disturb the log line.
  const Case cases[] = {
      {"missing key file",
       {"alpha.example:443", missing, alpha_->cert.string()},
       "TLS set-up of port 443 failed: host \"alpha.example:443\": cannot load the private key "
       "file \"" +
           missing + "\": "},
      {"missing certificate file",
       {"alpha.example:443", alpha_->key.string(), missing},
       "TLS set-up of port 443 failed: host \"alpha.example:443\": cannot load the certificate "
       "chain file \"" +
           missing + "\": "},
      {"key of another certificate",
       {"beta.example:443", alpha_->other_key.string(), alpha_->cert.string()},
       "TLS set-up of port 443 failed: host \"beta.example:443\": the private key \"" +
           alpha_->other_key.string() + "\" does not match the certificate \"" +
           alpha_->cert.string() + "\": error:"},
      {"host key escaped",
       {"a\tb:443", missing, alpha_->cert.string()},
       "TLS set-up of port 443 failed: host \"a\\tb:443\": cannot load the private key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port's own pair is good, so a failure can come from the hosts alone.
    TlsPortSettings settings{good_settings("443"), false, {}};
    // A good host first: the failing one is named, not the first.
    settings.hosts.push_back({"good.example:443", beta_->key.string(), beta_->cert.string()});
    settings.hosts.push_back(c.host);
    const std::string message = setup_error([&] { make_tls_context(settings); });
    EXPECT_EQ(message.rfind(c.expected, 0), 0U) << message;
    EXPECT_EQ(ERR_peek_error(), 0UL) << "the error queue was left behind";
  }
}

TEST_F(TlsContextTest, HostContextsLiveAsLongAsTheConnectionsThatUseThem) {
  TlsContext context = make_tls_context(three_hosts(good_settings("443"), *alpha_, *beta_));
  // A connection made before the last owner lets go keeps every context
  // alive: the host's, chosen during its handshake, included.
  const std::unique_ptr<SSL, TlsConnectionFree> server(SSL_new(context.get()));
  ASSERT_TRUE(server);
  // Drops the test's only reference; from here on the connection's own reference keeps the context
  // alive. handshake_with cannot show this, because its caller holds the context throughout.
  context.reset();
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  Socket client_end(pair[0]);
  Socket server_end(pair[1]);
  SSL_set_fd(server.get(), server_end.get());
  // The handshake starts after the reset, so alpha's context is looked up when nobody but the
  // connection holds on to the port's.
  std::thread accepting([&] {
    SSL_accept(server.get());
    ERR_clear_error();
    server_end.reset();
  });
  TlsClient client(std::move(client_end), {TLS1_2_VERSION, TLS1_2_VERSION, ""});
  SSL_set_tlsext_host_name(client.ssl(), "alpha.example");
  const bool ok = client.handshake();
  // Joined before the assertion, because a failed ASSERT returns from the test, and destroying a
  // thread that has not been joined ends the program.
  accepting.join();
  ASSERT_TRUE(ok);
  Handshake result;
  read_outcome(client.ssl(), result);
  EXPECT_EQ(result.certificate, "/CN=alpha.example");
}

}  // namespace
}  // namespace tolvar
