#pragma once

#include <string>

#include "config/config.hpp"

namespace tolvar::test {

// A Config as one line of text, every field shown, hosts in table order:
// file=F level=L hosts=[KEY{host,port,root,resources,redirect_to,authfile,
// permanent}...] ssl=[PORT{port,key,cert}...]. Compared as a whole, it shows
// every difference at once.
inline std::string describe_config(const Config& config) {
  std::string text = "file=" + config.file + " level=" + config.loglevel + " hosts=[";
  for (const auto& [key, host] : config.hosts) {
    text += key + "{" + host.host + "," + host.port + "," + host.root + "," + host.resources + "," +
            host.redirect_to + "," + host.authfile + "," +
            (host.redirect_permanent ? "permanent" : "temporary") + "}";
  }
  text += "] ssl=[";
  for (const auto& [port, ssl] : config.ssl) {
    text += port + "{" + ssl.port + "," + ssl.key + "," + ssl.cert + "}";
  }
  return text + "]";
}

}  // namespace tolvar::test
