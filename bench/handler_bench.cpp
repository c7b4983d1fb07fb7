// handle_request next to its floor: the stat, open, read and SHA-256 that
// answering with a document and its entity tag needs when nothing is
// remembered. With the tag cache a document costs an open and an fstat; the
// "Uncached" case forgets every tag, as a first request does.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "http1/handle_bytes.hpp"
#include "http1/head_writer.hpp"
#include "lib/sha256.hpp"
#include "site/request_handler.hpp"

namespace {

using tolvar::Config;
using tolvar::HostConfig;

// Documents of 1 KiB and 1 MiB in a temporary directory and one host
// serving them; removed when the program ends.
class Site {
 public:
  Site() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-bench-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) std::abort();
    root_ = buffer.data();
    small_tag_ = write("1k.html", 1024);
    write("1m.html", 1024 * 1024);
    HostConfig host;
    host.host = "bench:80";
    host.port = host.host.substr(host.host.find(':') + 1);
    host.root = root_.string();
    config_.put_host("bench:80", host);
  }
  ~Site() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  const Config& config() const { return config_; }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  const std::string& small_tag() const { return small_tag_; }

 private:
  // Writes `size` bytes of markup-like text; returns the quoted entity tag.
  std::string write(const std::string& name, std::size_t size) {
    std::string content;
    content.reserve(size);
    while (content.size() < size) content += "<p>tolvar bench line</p>\n";
    content.resize(size);
    std::ofstream(root_ / name, std::ios::binary) << content;
    return "\"" + tolvar::sha256_hex(content) + "\"";
  }

  std::filesystem::path root_;
  Config config_;
  std::string small_tag_;
};

const Site& site() {
  static const Site instance;
  return instance;
}

std::string request_for(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\n" +
         extra + "\r\n";
}

void run_handler(benchmark::State& state, const std::string& request, bool cached = true) {
  const tolvar::HandlerServices services;
  std::size_t bytes = 0;
  for (auto _ : state) {
    tolvar::Response response;
    if (cached) {
      response = tolvar::handle_request(request, {"80", "80"}, site().config(), services);
    } else {
      tolvar::EtagCache forgetful(1);
      tolvar::HandlerServices fresh;
      fresh.etags = &forgetful;
      response = tolvar::handle_request(request, {"80", "80"}, site().config(), fresh);
    }
    bytes += tolvar::write_head(response).size() + tolvar::body_size(response.body);
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Handler1KiB(benchmark::State& state) {
  run_handler(state, request_for("/1k.html"));
}
void BM_Handler1MiB(benchmark::State& state) {
  run_handler(state, request_for("/1m.html"));
}
void BM_Handler1MiBUncached(benchmark::State& state) {
  run_handler(state, request_for("/1m.html"), false);
}
void BM_Handler304(benchmark::State& state) {
  run_handler(state, request_for("/1k.html", "If-None-Match: " + site().small_tag() + "\r\n"));
}
void BM_Handler404(benchmark::State& state) {
  run_handler(state, request_for("/missing.html"));
}

// The floor: stat the path, open, read the whole file, SHA-256 of the bytes.
void run_floor(benchmark::State& state, const std::string& path) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) state.SkipWithError("stat failed");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) state.SkipWithError("open failed");
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    EVP_Digest(content.data(), done, digest.data(), &digest_size, EVP_sha256(), nullptr);
    bytes += done;
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Floor1KiB(benchmark::State& state) {
  run_floor(state, site().path("1k.html"));
}
void BM_Floor1MiB(benchmark::State& state) {
  run_floor(state, site().path("1m.html"));
}

BENCHMARK(BM_Floor1KiB);
BENCHMARK(BM_Handler1KiB);
BENCHMARK(BM_Floor1MiB);
BENCHMARK(BM_Handler1MiB);
BENCHMARK(BM_Handler1MiBUncached);
BENCHMARK(BM_Handler304);
BENCHMARK(BM_Handler404);

}  // namespace

int main(int argc, char** argv) {
  // The log level is settled by the first statement: keep the handler quiet.
  static char program[] = "tolvar";
  static char option[] = "-l";
  static char level[] = "error";
  static char* tolvar_argv[] = {program, option, level, nullptr};
  tolvar::set_command_line(3, tolvar_argv);
  site();
  // A file changed within the last second is hashed on every request; the
  // cached cases measure documents that have settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
