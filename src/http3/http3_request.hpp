#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tolvar {

// The field section of one HTTP/3 request stream as it arrives: the
// pseudo-fields, the client's host field, the other regular fields in
// order, and whether the section is malformed (RFC 9114, 4.1.2): such a
// request is never handled, its stream is reset with H3_MESSAGE_ERROR.
struct Http3RequestHead {
  std::string method;
  std::string scheme;
  std::string path;
  std::string authority;
  std::string host;
  std::vector<HeaderField> fields;
  std::size_t field_bytes = 0;  // as HTTP/3 counts a section: name, value and 32 each
  bool regular_seen = false;    // a pseudo-field after a regular one is malformed
  bool has_method = false;
  bool has_scheme = false;
  bool has_path = false;
  bool has_authority = false;
  // Why the section is malformed (for the debug log), empty while it is not.
  std::string problem;
};

// Adds one field of the section; false (with `problem` set) once the
// section is malformed: a name that is empty or holds an upper-case letter,
// a value with CR, LF or NUL, an unknown or repeated pseudo-field, one after
// a regular field, a field that belongs to a connection (HTTP/3 has none),
// TE other than "trailers", a host field naming another authority than
// :authority, or a section beyond h3_max_field_section_bytes.
bool add_http3_field(Http3RequestHead& head, std::string_view name, std::string_view value);

// Checks the complete section: :method always; for CONNECT :authority and
// neither :scheme nor :path; for every other method :scheme and a non-empty
// :path, and for http and https an authority (:authority or host). False
// (with `problem` set) when anything is missing.
bool complete_http3_head(Http3RequestHead& head);

// The request of a complete, well-formed section, as HTTP/2 makes its own
// (make_field_request), with HttpVersion::http_3. With `decode`, what is not
// well-formed UTF-8 is decoded with replacement.
SharedRequest make_http3_request(const Http3RequestHead& head, bool decode);

}  // namespace tolvar
