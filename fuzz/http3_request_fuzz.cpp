// Feeds arbitrary field sections to the HTTP/3 request mapping, as the
// QUIC endpoint does with what QPACK decoded, and answers every section it
// accepts with the request handler over the small site of handler_site.hpp.
// The input is one field a line, its name before the first '=' and its
// value after it (so a name or value may hold any byte but a line end; a
// value's CR, LF or NUL the fuzzer still reaches through names). The mapping
// and the handler must not crash or report to a sanitizer; a broken rule is
// printed to standard error and traps:
// - a section the mapping accepts gives a request whose text is an HTTP/1.1
//   head: lines ending in CR LF, no other CR or LF, no NUL, the empty line
//   last and nowhere before (no field can add a line of its own);
// - its method is the section's :method, and its target, where it has one,
//   the section's :path, as sent;
// - its version is HTTP/3, and it never announces a body or a connection;
// - the answer keeps every rule of response_invariants.hpp.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/handler_site.hpp"
#include "fuzz/response_invariants.hpp"
#include "http1/head_writer.hpp"
#include "http3/http3_request.hpp"
#include "lib/utf8.hpp"
#include "site/request_handler.hpp"

namespace {

const tolvar::fuzz::HandlerSite* site = nullptr;
const tolvar::HandlerServices* services = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvar::fuzz::log_debug_to_nowhere();
  static const tolvar::fuzz::HandlerSite instance;
  static const tolvar::HandlerServices real_services;
  services = &real_services;
  site = &instance;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tolvar::Http3RequestHead head;
  std::size_t start = 0;
  // Every turn takes one line of the input.
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = line.find('=');
    const std::string_view name = line.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
    if (!tolvar::add_http3_field(head, name, value)) return 0;
  }
  if (!tolvar::complete_http3_head(head)) return 0;
  const std::string method = head.method;
  const std::string path = head.path;
  tolvar::SharedRequest shared = tolvar::make_http3_request(head, false);
  const bool well_formed = tolvar::is_valid_utf8(shared.request.text);
  if (!well_formed) shared = tolvar::make_http3_request(head, true);
  const tolvar::Request& request = shared.request;
  tolvar::fuzz::check_request_head(request.text);
  // The target is read for the methods the handler serves only.
  if (well_formed &&
      (request.method != method || (!request.target.empty() && request.target != path))) {
    tolvar::fuzz::broken("method or target not the section's", request.text);
  }
  if (request.version != tolvar::HttpVersion::http_3)
    tolvar::fuzz::broken("not HTTP/3", request.text);
  if (request.announces_body || request.connection_close || request.connection_keep_alive) {
    tolvar::fuzz::broken("a connection's field in an HTTP/3 request", request.text);
  }
  const tolvar::Response response = tolvar::handle_request(
      request, tolvar::fuzz::HandlerSite::arrival(), site->config(), *services);
  const std::vector<std::string> faults = tolvar::fuzz::response_faults(request.text, response);
  if (!faults.empty()) {
    for (const std::string& fault : faults)
      std::fprintf(stderr, "broken rule: %s\n", fault.c_str());
    std::fprintf(stderr, "head: %s\n", tolvar::write_head(response).c_str());
    __builtin_trap();
  }
  return 0;
}
