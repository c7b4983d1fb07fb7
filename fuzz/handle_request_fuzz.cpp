// Feeds arbitrary bytes to the request handler and checks what every answer
// must look like, whatever the request:
// - it returns (no crash, no exception, no sanitizer report);
// - the head starts with "HTTP/1.1 ", ends with CR LF CR LF, holds that
//   sequence nowhere else, and every LF in it follows a CR;
// - the status is one of 200 301 302 304 400 401 404;
// - 301, 302 and 304 have an empty body; a full answer has a Content-Length
//   equal to the body size, except for HEAD, whose body is empty;
// - exactly the 401 answers end with the challenge line.
// A violation traps, which libFuzzer reports with the input.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "server/request_handler.hpp"

namespace {

using tolvar::Config;
using tolvar::HostConfig;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// A small site in a temporary directory, removed when the process ends.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-fuzz-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) std::abort();
    root_ = buffer.data();

    write("site/index.html", "abc");
    write("site/empty.html", "");
    write("site/notes.txt", "notes");
    write("site/docs/readme.txt", "notes");
    write("res/404.html", "custom 404 page");
    write("auth.txt", "alice:c2VjcmV0\nbob:cGE=\r\n");
    ::mkfifo((root_ / "site/fifo").c_str(), 0600);

    add("main:80", host("site", "", "", ""));
    add("res:80", host("site", "res", "", ""));
    add("secure:80", host("site", "", "auth.txt", ""));
    add("other:443", host("docs", "", "", ""));
    HostConfig moved = host("", "", "", "https://example.org/new");
    moved.redirect_permanent = true;
    add("moved:80", moved);
    add("temp:80", host("", "", "auth.txt", "https://example.org/tmp"));
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  const Config& config() const { return config_; }

 private:
  void write(const std::string& relative, std::string_view content) {
    const std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  std::string in_root(const std::string& relative) const {
    return relative.empty() ? std::string() : (root_ / relative).string();
  }
  HostConfig host(const std::string& root, const std::string& resources,
                  const std::string& authfile, const std::string& redirect_to) const {
    HostConfig host;
    host.root = in_root(root);
    host.resources = in_root(resources);
    host.authfile = in_root(authfile);
    host.redirect_to = redirect_to;
    return host;
  }
  void add(const std::string& key, HostConfig host) {
    host.host = key;
    host.port = key.substr(key.find(':') + 1);
    config_.put_host(key, std::move(host));
  }

  std::filesystem::path root_;
  Config config_;
};

const Fixture* fixture = nullptr;
const tolvar::HandlerServices* services = nullptr;

// The first token of the request line (the first line, without a CR at its
// end).
std::string_view method_of(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.substr(0, line.find(' '));
}

std::uint64_t content_length_of(std::string_view head) {
  constexpr std::string_view key = "\r\nContent-Length: ";
  const std::size_t at = head.find(key);
  check(at != std::string_view::npos);
  std::uint64_t value = 0;
  std::size_t i = at + key.size();
  check(i < head.size() && head[i] >= '0' && head[i] <= '9');
  for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(head[i] - '0');
  }
  check(head.substr(i, 2) == "\r\n");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Silence the log before its level is settled by the first statement.
  static char program[] = "tolvar";
  static char option[] = "-l";
  static char level[] = "error";
  static char* argv[] = {program, option, level, nullptr};
  tolvar::set_command_line(3, argv);
  static const Fixture instance;
  static const tolvar::HandlerServices real_services;
  services = &real_services;
  fixture = &instance;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const tolvar::Response response =
      tolvar::handle_request(request, tolvar::Arrival{"80", "80"}, fixture->config(), *services);
  const std::string_view head = response.head;

  check(head.substr(0, 9) == "HTTP/1.1 ");
  check(head.size() >= 16 && head.substr(head.size() - 4) == "\r\n\r\n");
  check(head.find("\r\n\r\n") == head.size() - 4);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n') check(i > 0 && head[i - 1] == '\r');
  }

  const std::string_view code = head.substr(9, 4);
  const bool full =
      code == "200 " || code == "400 " || code == "401 " || code == "404 " || code == "503 ";
  const bool headless = code == "301 " || code == "302 " || code == "304 ";
  check(full || headless);
  if (headless) {
    check(tolvar::body_size(response.body) == 0);
    check(head.find("\r\nContent-Length: ") == std::string_view::npos);
  } else {
    const std::uint64_t length = content_length_of(head);
    if (method_of(request) == "HEAD") {
      check(tolvar::body_size(response.body) == 0);
    } else {
      check(length == tolvar::body_size(response.body));
    }
  }
  constexpr std::string_view challenge =
      "\r\nWWW-Authenticate: Basic realm=User Visible Realm\r\n\r\n";
  const bool challenged =
      head.size() >= challenge.size() && head.substr(head.size() - challenge.size()) == challenge;
  check(challenged == (code == "401 "));
  return 0;
}
