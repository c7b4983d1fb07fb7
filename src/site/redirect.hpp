#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"

namespace tolvar {

// A request's target as it may stand in a Location value: bytes that cannot
// stand in a head line or a URI (controls, space, DEL, "\" and bytes above
// 0x7F) are percent-encoded, everything else is kept as sent.
std::string location_safe(std::string_view target);

// A path whose leading run of slashes is cut to one, as the file it names
// reads it: a Location beginning with "//" would name another host.
std::string_view with_one_leading_slash(std::string_view path);

// The Location of a redirect that keeps the request's target: `redirect_to`
// followed by the target (path and query, location_safe, its leading
// slashes cut to one), one "/" between them where the first ends and the
// second begins with one. A target that does not begin with "/" ("*", an
// absolute form) is not appended.
std::string keep_path_location(std::string_view redirect_to, std::string_view target);

// The placeholder in `redirect_to` that the request's host name fills.
inline constexpr std::string_view host_placeholder = "{host}";

// The host name of a Host value (or an HTTP/2 :authority) as it may fill
// host_placeholder: the port cut off and letters in lower case. Only a
// name of letters, digits, hyphens and dots (labels of 1 to 63 bytes that
// neither begin nor end with a hyphen, 253 bytes in all; one final dot is
// dropped) or a bracketed IPv6 literal qualifies: anything else could move
// the Location to another place than the name ("a.org/x@b.org"), so it is
// nullopt.
std::optional<std::string> redirect_host_name(std::string_view host);

// `redirect_to` with every host_placeholder replaced by `host_name`.
std::string with_host_name(std::string_view redirect_to, std::string_view host_name);

}  // namespace tolvar
