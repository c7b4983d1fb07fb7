#pragma once

#include <span>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tolvar {

// A request as the protocols that carry fields instead of a head (HTTP/2,
// HTTP/3) receive it: the pseudo-fields the request needs, the client's own
// host field apart, and the other regular fields in the order they came.
struct FieldRequest {
  std::string_view method;
  std::string_view path;
  std::string_view authority;
  std::string_view host;  // the client's host field, without :authority
  std::span<const HeaderField> fields;
};

// The request of a complete stream: its text (the head as an HTTP/1.1
// client would have sent it, then "METHOD PATH" for the access log) and the
// fields the handler reads, taken from the stream's own (of repeated ones
// the last, as in a head), with `version` as the protocol it came in. With
// `decode`, every piece that is not well-formed UTF-8 is decoded with
// replacement, as the handler reads it: pieces meet at ASCII bytes, so that
// decodes the text as a whole would.
SharedRequest make_field_request(const FieldRequest& parts, HttpVersion version, bool decode);

}  // namespace tolvar
