#include "net/quic_tls.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"
#include "support/tls_support.hpp"

namespace tolvar {
namespace {

// A TLS 1.3 port's settings with its own pair and, for "shop.test:8443",
// the host's own.
struct TwoPairs {
  test::TempDir port_dir;
  test::TempDir host_dir;
  test::TlsFiles port_pair = test::write_tls_files(port_dir, "port.test");
  test::TlsFiles host_pair = test::write_tls_files(host_dir, "shop.test");

  TlsPortSettings settings() const {
    TlsPortSettings settings;
    settings.ssl.port = "8443";
    settings.ssl.key = port_pair.key.string();
    settings.ssl.cert = port_pair.cert.string();
    settings.ssl.tls12 = false;
    settings.ssl.tls13 = true;
    settings.ssl.protocols_given = true;
    settings.ssl.http3 = true;
    settings.hosts.push_back({"shop.test:8443", host_pair.key.string(), host_pair.cert.string()});
    return settings;
  }
};

// The pair of a server name is chosen as the TCP side chooses it: the
// host key's name, letters in any case, one trailing dot ignored; any
// other name, or none, gets the port's pair.
TEST(QuicTls, APairIsChosenByServerNameAsOverTcp) {
  const TwoPairs pairs;
  const QuicTlsContext context(pairs.settings());
  const gnutls_certificate_credentials_t port = context.credentials_for("");
  const gnutls_certificate_credentials_t shop = context.credentials_for("shop.test");
  ASSERT_NE(port, nullptr);
  ASSERT_NE(shop, nullptr);
  EXPECT_NE(port, shop);
  const struct {
    std::string name;
    bool host_pair;
  } cases[] = {
      {"shop.test", true},   {"SHOP.Test", true},       {"shop.test.", true},
      {"other.test", false}, {"shop.test:8443", false}, {"www.shop.test", false},
      {"", false},           {"shop.test..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(context.credentials_for(c.name), c.host_pair ? shop : port);
  }
}

TEST(QuicTls, APairThatDoesNotLoadNamesThePortAndTheHost) {
  const TwoPairs pairs;
  const struct {
    std::string name;
    bool port_pair_broken;
    std::string key;
    std::string message_start;
  } cases[] = {
      {"the port's key missing", true, "/nonexistent/key.pem",
       "ssl port 8443: HTTP/3: cannot load"},
      {"the port's key of another certificate", true, pairs.port_pair.other_key.string(),
       "ssl port 8443: HTTP/3: cannot load"},
      {"the host's key missing", false, "/nonexistent/key.pem",
       "ssl port 8443: HTTP/3: host \"shop.test:8443\": cannot load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPortSettings settings = pairs.settings();
    (c.port_pair_broken ? settings.ssl.key : settings.hosts.front().key) = c.key;
    try {
      const QuicTlsContext context(settings);
      ADD_FAILURE() << "loaded";
    } catch (const TlsSetupError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.message_start, 0), 0u) << error.what();
    }
  }
}

// A session points at the reference ngtcp2's helpers read (its connection
// first, then the context), and offers h3 alone.
TEST(QuicTls, SessionsPointAtTheirConnectionReference) {
  const TwoPairs pairs;
  const QuicTlsContext context(pairs.settings());
  QuicSessionRef ref;
  const GnutlsSession session = context.new_session(ref);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(gnutls_session_get_ptr(session.get()), static_cast<void*>(&ref));
  EXPECT_EQ(static_cast<void*>(&ref), static_cast<void*>(&ref.conn_ref));
  EXPECT_EQ(ref.tls, &context);
}

}  // namespace
}  // namespace tolvar
