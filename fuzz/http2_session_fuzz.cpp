// Feeds arbitrary bytes, after a valid connection preface, to an HTTP/2
// session, in pieces whose size the first byte chooses, and answers every
// request it completes, with a small text (streams 1, 5, 9, ...) or a slice
// of a 40 KiB file (streams 3, 7, ...), read as the client's windows allow. After every piece the
// output is written in full. The session must not crash or report to a sanitizer, and a broken rule
// is printed to standard error and traps:
// - a request's bytes are an HTTP/1.1 head: lines ending in CR LF, no other
//   CR or LF, no NUL, the empty line last and nowhere before;
// - the output never holds more than h2_output_buffer_bytes plus a frame;
// - once the session refuses input, it keeps refusing it.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "http2/http2_session.hpp"
#include "lib/file_descriptor.hpp"
#include "lib/limits.hpp"

namespace {

constexpr std::size_t file_bytes = 40 * 1024;
int file_fd = -1;

tolvar::Response answer(std::int32_t stream_id) {
  tolvar::Response response;
  if (stream_id % 4 == 1) {
    response.fields = {{"Content-Length", "2"}, {"Connection", "close"}};
    response.body = std::string("ok");
  } else {
    response.fields = {{"Content-Length", std::to_string(file_bytes)}};
    response.body = tolvar::FileSlice{tolvar::FileDescriptor(::dup(file_fd)), 0, file_bytes};
  }
  return response;
}

void write_all(tolvar::Http2Session& session) {
  constexpr std::size_t most = tolvar::h2_output_buffer_bytes + tolvar::h2_data_chunk_bytes + 9;
  for (int round = 0; round < 10'000; ++round) {
    const std::string_view out = session.output();
    if (out.size() > most) tolvar::fuzz::broken("output beyond its bound", {});
    if (out.empty()) return;
    session.consume_output(out.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  file_fd = ::memfd_create("tolvar-http2-fuzz", MFD_CLOEXEC);
  const std::string content(file_bytes, 'f');
  if (file_fd < 0 ||
      ::write(file_fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror("tolvar http2 fuzz: cannot make the body file");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} * 8 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  tolvar::Http2Session session;
  if (!session.receive(preface)) tolvar::fuzz::broken("valid preface refused", preface);
  bool refused = false;
  while (!input.empty()) {
    const std::string_view bytes = input.substr(0, piece);
    input.remove_prefix(bytes.size());
    const bool accepted = session.receive(bytes);
    if (refused && accepted) tolvar::fuzz::broken("input accepted after it was refused", bytes);
    refused = refused || !accepted;
    for (const tolvar::Http2Request& request : session.take_requests()) {
      tolvar::fuzz::check_request_head(request.request.request.text);
      session.submit_response(request.stream_id, answer(request.stream_id));
    }
    write_all(session);
  }
  session.finish_gracefully();
  write_all(session);
  return 0;
}
