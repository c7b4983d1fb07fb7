#include "utils/redirect.hpp"

#include "utils/headers.hpp"

namespace tolvar {

Response get_redirect_response(bool permanent, std::string location, std::string base_headers) {
  Response response;
  response.head = permanent ? "HTTP/1.1 301 Moved Permanently" : "HTTP/1.1 302 Found";
  response.head += crlf;
  response.head += "Location: ";
  response.head += location;
  response.head += crlf;
  response.head += base_headers;
  response.head += crlf;
  response.head += crlf;
  return response;
}

}  // namespace tolvar
