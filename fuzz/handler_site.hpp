#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "site/request_handler.hpp"

namespace tolvar::fuzz {

// The modification time of every document of the site: Tue, 15 Nov 1994
// 08:12:31 GMT, long settled, so seeds can name it in If-Range and
// If-Modified-Since.
inline constexpr std::int64_t site_file_seconds = 784887151;

// A small site in a temporary directory, removed when the object goes away,
// and the host table that serves it. Requests arrive on port 80 (see
// `arrival`):
//   main:80     root site (the first host: the fallback)
//   res:80      root site, resources res (its own 404 page)
//   secure:80   root site, authfile auth.txt (alice:secret)
//   other:443   root site/docs: served on another port, never reached on 80
//   moved:80    permanent redirect to https://example.org/new
//   temp:80     temporary redirect to https://example.org/tmp, authfile auth.txt
//   bare:80     no root: every document is 404
//   static:80   root static, index pages, fallback /index.html, precompressed,
//               header rules (*.js, then *)
//   keep:80     temporary redirect to https://example.org/ keeping the path
// site/ holds index.html ("abc"), empty.html, notes.txt, digits.txt
// ("0123456789"), "my file.html", a UTF-8 name (日本.html), docs/readme.txt and
// a FIFO named fifo; static/ holds index.html, about/index.html and app.js
// with its .gz and .br.
class HandlerSite {
 public:
  HandlerSite();
  ~HandlerSite();
  HandlerSite(const HandlerSite&) = delete;
  HandlerSite& operator=(const HandlerSite&) = delete;

  const Config& config() const { return config_; }
  const std::filesystem::path& root() const { return root_; }

  // Where every request of the site arrives: a plain listener of port 80.
  static Arrival arrival() { return Arrival{"80", "80"}; }

 private:
  void write(const std::string& relative, std::string_view content) const;
  HostConfig host(const std::string& root, const std::string& resources,
                  const std::string& authfile, const std::string& redirect_to) const;
  void add(const std::string& key, HostConfig host);

  std::filesystem::path root_;
  Config config_;
};

}  // namespace tolvar::fuzz
