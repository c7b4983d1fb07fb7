#pragma once

#include <functional>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "http/media_types.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "lib/clock.hpp"
#include "site/authentication.hpp"
#include "store/etag_cache.hpp"
#include "store/file_data.hpp"
#include "store/file_system.hpp"
#include "store/variant_cache.hpp"

namespace tolvar {

// What the request handler reads besides the request and the configuration:
// the clock, the file system and the caches kept over it. The defaults are
// the running server's; tests put in their own.
struct HandlerServices {
  Clock clock = system_now;
  const FileSystem* files = &system_file_system();
  EtagCache* etags = &process_etag_cache();
  AuthFileCache* auth_files = &process_auth_cache();
  const MediaTypes* media_types = &MEDIA_TYPES();
  // The compressed variants of the hosts with compress; null: documents are
  // sent as they are.
  VariantCache* variants = &process_variant_cache();
  // False where the handler runs on a thread that must never wait (a port's
  // event loop, with no_wait_file_system): a pass that would wait for the
  // disk, a tag or a slow password check stops with MustWait, and a
  // document's body comes read into the answer.
  bool may_wait = true;
};

// Where a request arrived: the default port of the scheme ("80" or "443"),
// which completes a Host that names no port, and the port text of the
// listener as configured ("0443" stays "0443"), which limits the hosts that
// may answer to those served on that port.
struct Arrival {
  std::string_view default_port;
  std::string_view listener_port;
};

// What one pass of the handler over a request gives: the answer, or the
// document whose tag must be read before the answer can be made. The request
// is then handled again from its start, with the hashed document in `tags`.
// MustWait: the pass could not finish without waiting (services.may_wait
// false), and the request must be handled on a thread that may wait.
using HandlerOutcome = std::variant<Response, TagRequest, MustWait>;

// Turns one request into the response, given the default port of the
// scheme ("80" or "443") and the port text of the listener the connection
// arrived on, or stops for a document whose tag must be read first; `tags`
// carries what earlier passes over the same request found (handle_request in
// the server; stubs in tests).
using RequestHandler =
    std::function<HandlerOutcome(const Request& request, std::string_view default_port,
                                 std::string_view listener_port, DocumentTags& tags)>;

// Turns one request, whichever protocol carried it, into one complete
// response. Its text is well-formed UTF-8 (the protocol decodes what is
// not, see read_request). A document's body is its open file. A tag that
// is not known is read on this thread. Never throws.
Response handle_request(const Request& request, const Arrival& arrival, const Config& config,
                        const HandlerServices& services);

// The same, except that a tag that is not known is not read here: the pass
// stops and returns the document to hash. `tags` carries what earlier passes
// of the same request found (hashed documents, the log lines they kept, a
// refused hashing); the pass that answers writes the request's lines, each
// once (KeepLogLines).
// With services.may_wait false it returns MustWait instead of waiting, and an
// answer's body is in memory (a document body of up to loop_body_bytes, read
// from the page cache) or its file with every page in the page cache;
// anything else is a MustWait. Only this form takes services.may_wait false.
HandlerOutcome handle_request(const Request& request, const Arrival& arrival, const Config& config,
                              const HandlerServices& services, DocumentTags& tags);

// The same with CONFIG and the system clock, for a request that arrived on
// the listener of `listener_port` (the port text as configured).
Response handle_request(const Request& request, std::string_view default_port,
                        std::string_view listener_port);
HandlerOutcome handle_request(const Request& request, std::string_view default_port,
                              std::string_view listener_port, DocumentTags& tags);

}  // namespace tolvar
