/*
 * Turns a request target into the path of a file by text alone, without touching the file system.
 * The query is cut off first and the rest decoded once; then a default page may be added and the
 * host's root put in front, and may_serve_document judges the result. The views cut_query returns
 * point into the caller's target, which must outlive them.
 */
#include "site/document_resolution.hpp"

#include "http/request.hpp"

namespace tolvar {

TargetParts cut_query(std::string_view target) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}, false};
  const std::string_view after = target.substr(mark + 1);
  // Without a second "?" find gives npos and substr keeps the whole rest; "/a?b=1?c" yields the
  // query "b=1".
  return {target.substr(0, mark), after.substr(0, after.find('?')), true};
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = hex_value(path[i + 1]);
    const int low = hex_value(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    // With the loop's own step this passes the whole escape, so decoded bytes are not read again:
    // "%2541" becomes "%41", not "A".
    i += 2;
  }
  return decoded;
}

std::string_view apply_default_document(std::string_view target) {
  return target == "/" ? std::string_view("/index.html") : target;
}

std::string index_target(std::string_view target, bool index_pages) {
  if (index_pages && !target.empty() && target.back() == '/') {
    std::string page(target);
    page += "index.html";
    return page;
  }
  return std::string(apply_default_document(target));
}

std::string make_document_path(std::string_view root, std::string_view target) {
  if (root.empty()) return {};
  std::string path;
  path.reserve(root.size() + target.size());
  path.append(root);
  path.append(target);
  return path;
}

bool may_serve_document(std::string_view method, std::string_view target, std::string_view path) {
  return is_document_method(method) && !target.empty() && target.front() == '/' && !path.empty() &&
         path.find('\0') == std::string_view::npos;
}

}  // namespace tolvar
