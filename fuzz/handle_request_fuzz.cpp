// Feeds arbitrary bytes to the request handler, with the log at debug level
// so that the escaping and redaction of every logged request see them too,
// and checks each answer against the rules of response_invariants.hpp. The
// handler must return (no crash, no exception, no sanitizer report); a broken
// rule is printed to standard error and traps, which libFuzzer reports with
// the input. The log goes to /dev/null: printing it would cost more time
// than the handler.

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
#include "http1/handle_bytes.hpp"
#include "http1/head_writer.hpp"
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
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const tolvar::Response response = tolvar::handle_request(
      request, tolvar::fuzz::HandlerSite::arrival(), site->config(), *services);
  const std::vector<std::string> faults = tolvar::fuzz::response_faults(request, response);
  if (!faults.empty()) {
    for (const std::string& fault : faults)
      std::fprintf(stderr, "broken rule: %s\n", fault.c_str());
    std::fprintf(stderr, "head: %s\n", tolvar::write_head(response).c_str());
    __builtin_trap();
  }
  return 0;
}
