#pragma once

#include <string>

#include "config/config.hpp"

namespace tolvar::test {

// A Config as one line of text, every field shown, hosts in table order:
// file=F level=L hosts=[KEY{host,port,root,resources,redirect_to,authfile,
// permanent}...] ssl=[PORT{port,key,cert}...]. A host's own TLS pair
// (",key=K,cert=C"), a TLS port's given protocols (",protocols=TLSv1.2+
// TLSv1.3"), its HTTP/2 (",http2") and HTTP/3 (",http3") are shown only when set, so that
// configurations without them read as before. Compared as a whole, it
// shows every difference at once.
inline std::string describe_config(const Config& config) {
  std::string text = "file=" + config.file + " level=" + config.loglevel + " hosts=[";
  for (const auto& [key, host] : config.hosts) {
    text += key + "{" + host.host + "," + host.port + "," + host.root + "," + host.resources + "," +
            host.redirect_to + "," + host.authfile + "," +
            (host.redirect_permanent ? "permanent" : "temporary");
    if (!host.tls_key.empty() || !host.tls_cert.empty()) {
      text += ",key=" + host.tls_key + ",cert=" + host.tls_cert;
    }
    text += "}";
  }
  text += "] ssl=[";
  for (const auto& [port, ssl] : config.ssl) {
    text += port + "{" + ssl.port + "," + ssl.key + "," + ssl.cert;
    if (ssl.protocols_given) {
      text += ",protocols=";
      text += ssl.tls12 && ssl.tls13 ? "TLSv1.2+TLSv1.3" : ssl.tls13 ? "TLSv1.3" : "TLSv1.2";
    } else if (!ssl.tls12 || ssl.tls13) {
      text += ",versions changed without protocols";
    }
    if (ssl.http2) text += ",http2";
    if (ssl.http3) text += ",http3";
    text += "}";
  }
  return text + "]";
}

}  // namespace tolvar::test
