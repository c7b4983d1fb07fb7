#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"

namespace tolvar::fuzz {

// What every answer of handle_request must look like, whatever the request
// bytes were:
// - the head starts with "HTTP/1.1 ", ends with CR LF CR LF and holds that
//   sequence nowhere else; every LF follows a CR and every CR precedes an LF;
// - the status line is one of 200, 206, 301, 302, 304, 400, 401, 404, 416
//   and 503 with its reason phrase, and the head says "Connection: close";
// - 301, 302 and 304 have no Content-Length and an empty body;
// - a full answer (200, 400, 401, 404, 503) has a Content-Length; it equals
//   the body size (body_size), except for HEAD, whose body is empty; the
//   body of a 200 to a GET is a slice of the document's file;
// - 206 answers a GET only: "Content-Range: bytes a-b/n" with a <= b < n,
//   and Content-Length and the body (a file slice) of b - a + 1 bytes;
// - 416 answers a GET only: "Content-Range: bytes */n", Content-Length 0,
//   no body; no other status has a Content-Range;
// - exactly the 401 answers end with the Basic challenge line.
// Returns one sentence per rule the answer breaks; empty when it keeps all.
std::vector<std::string> response_faults(std::string_view request, std::string_view head,
                                         const Body& body);
// The same for an answer as data, with the head it is written with.
std::vector<std::string> response_faults(std::string_view request, const Response& response);

// The method as handle_request reads it: the first token of the request
// line (the first line, without a CR at its end).
std::string_view method_of(std::string_view request);

}  // namespace tolvar::fuzz
