#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace tolvar {

// Reads the request line (the first line) and the header lines of the head,
// which end at the first line that is empty or holds only CR; lines after it
// are never read as headers. A line without a colon is skipped; one whose
// text before the first colon is not a token sets malformed_field_name (its
// field is not read). Field names match in any letter case; a value is
// the text after the colon without a trailing CR and without leading and
// trailing spaces and tabs; of repeated fields the last one wins. The target
// is the text between the first and the last space of the request line, for
// the methods GET, POST and HEAD only, and only when the last token begins
// with "HTTP/"; the version is the last token. Connection tokens, a body's
// announcement and the framing of every line are read in the same pass.
// The request's views point into `text`.
Request parse_request(std::string_view text);

// The request in `bytes` as the handler reads it: parse_request of the bytes
// themselves when they are well-formed UTF-8 (the usual case), otherwise of
// their decoding with replacement, kept in `decoded`, which must outlive the
// request.
Request read_request(std::string_view bytes, std::string& decoded);

}  // namespace tolvar
