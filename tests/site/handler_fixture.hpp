#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/media_types.hpp"
#include "http1/handle_bytes.hpp"
#include "lib/clock.hpp"
#include "site/request_handler.hpp"
#include "support/test_support.hpp"

namespace tolvar::test {

// The fixed moment of every request: "Mon, 14 Dec 2026 08:17:31 GMT".
inline TimePoint fixed_now() {
  return utc_time(2026, 12, 14, 8, 17, 31, 250'000'000);
}
inline constexpr std::string_view fixed_date = "Mon, 14 Dec 2026 08:17:31 GMT";

// Modification time of every fixture file: 2026-12-13 10:00:00.750 UTC,
// shown as "Sun, 13 Dec 2026 10:00:00 GMT".
inline constexpr std::int64_t file_seconds = 1'797'156'000;
inline constexpr long file_nanos = 750'000'000;
inline constexpr std::string_view file_date = "Sun, 13 Dec 2026 10:00:00 GMT";

// SHA-256 of the fixture contents, as published test vectors or computed
// outside this code base.
inline constexpr std::string_view sha_abc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline constexpr std::string_view sha_empty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view sha_x =
    "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
inline constexpr std::string_view sha_custom_404 =
    "91324d621e7df7f4d4b117fc82b7b2c69f32500f4842b6cbbcf55aa2411a3531";

// A document tree, a resources folder and an authentication file in a
// temporary directory, and a host table pointing at them:
//   main:80          root site (the first host: the fallback)
//   other:80         root other
//   other:443        root other
//   beta:80          root site, resources res
//   secure:80        root site, authfile auth.txt
//   moved:80         permanent redirect to https://example.org/new
//   temp:80          temporary redirect to https://example.org/tmp, authfile auth.txt
class HandlerTest : public testing::Test {
 protected:
  HandlerTest() {
    for (const auto& [name, content] : std::initializer_list<std::pair<std::string, std::string>>{
             {"site/index.html", "abc"},
             {"site/digits.txt", "0123456789"},
             {"site/empty.html", ""},
             {"site/notes.txt", "notes"},
             {"site/HTTPdocs/x", "x"},
             {"site/a%20b.html", "x"},
             {"site/docs/readme.txt", "notes"},
             {"other/index.html", "x"},
             {"res/404.html", "custom 404 page"},
             {"res/401.html", "custom 401 page"},
         }) {
      set_mtime(dir.write(name, content), file_seconds, file_nanos);
    }
    auth_file = dir.write("auth.txt", "alice:c2VjcmV0\n").string();

    add("main:80", root("site"));
    add("other:80", root("other"));
    add("other:443", root("other"));
    HostConfig beta = root("site");
    beta.resources = path("res");
    add("beta:80", beta);
    HostConfig secure = root("site");
    secure.authfile = auth_file;
    add("secure:80", secure);
    HostConfig moved;
    moved.redirect_to = "https://example.org/new";
    moved.redirect_permanent = true;
    add("moved:80", moved);
    HostConfig temp;
    temp.redirect_to = "https://example.org/tmp";
    temp.authfile = auth_file;
    add("temp:80", temp);
  }

  std::string path(const std::string& relative) const { return (dir.path() / relative).string(); }

  HostConfig root(const std::string& relative) const {
    HostConfig host;
    host.root = path(relative);
    return host;
  }

  // The host under its key, served on the port after the key's colon.
  void add(const std::string& key, HostConfig host) {
    host.host = key;
    host.port = key.substr(key.find(':') + 1);
    config.put_host(key, std::move(host));
  }

  // The request as it arrives on the listener of `listener_port` (by default
  // the port of the scheme).
  Response handle(std::string_view bytes, std::string_view default_port = "80",
                  std::string_view listener_port = {}) const {
    HandlerServices services;
    services.clock = clock;
    services.media_types = &media_types;
    const Arrival arrival{default_port, listener_port.empty() ? default_port : listener_port};
    return handle_request(bytes, arrival, config, services);
  }

  // A GET of `target` for `host` with extra header lines (each ending in CR LF).
  static std::string get(std::string_view target, std::string_view host,
                         std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
           std::string(extra) + "\r\n";
  }

  TempDir dir;
  std::string auth_file;
  Config config;
  Clock clock = fixed_now;
  // A small media-types table of the tests' own (not the system's).
  MediaTypes media_types = parse_media_types(
      "image/svg+xml svg svgz\ntext/javascript mjs\napplication/wasm wasm\n"
      "text/plain txt\naudio/x-first dup\naudio/x-second dup\n");
};

}  // namespace tolvar::test
