/*
 * Builds a throwaway document tree on disk and a host table over it, so that fuzz inputs meet a
 * fixed set of files and hosts. The constructor runs in order: it makes the temporary directory,
 * fills it, then registers hosts whose paths point into it. Every path hangs off `root_`, which
 * therefore has to be set before the first file or host. Documents get one fixed modification
 * time. A step that is seen to fail throws, while removal in the destructor ignores errors.
 */
#include "fuzz/handler_site.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvar::fuzz {

namespace {

// Sets access and modification time alike, to whole seconds, so a date in a header can match
// exactly.
void set_settled_time(const std::filesystem::path& file) {
  const timespec times[2] = {{static_cast<time_t>(site_file_seconds), 0},
                             {static_cast<time_t>(site_file_seconds), 0}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat " + file.string());
  }
}

}  // namespace

HandlerSite::HandlerSite() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvar-fuzz-XXXXXX").string();
  // mkdtemp overwrites the X's in place and needs a terminated, writable array.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  root_ = buffer.data();

  write("site/index.html", "abc");
  write("site/empty.html", "");
  write("site/notes.txt", "notes");
  write("site/digits.txt", "0123456789");
  write("site/my file.html", "a name with a space");
  write("site/\xe6\x97\xa5\xe6\x9c\xac.html", "a UTF-8 name");
  write("site/docs/readme.txt", "notes");
  write("res/404.html", "custom 404 page");
  write("static/index.html", "home");
  write("static/about/index.html", "about");
  write("static/app.js", "plain js");
  write("static/app.js.gz", "gz js");
  write("static/app.js.br", "br js");
  write("auth.txt", "alice:c2VjcmV0\nbob:cGE=\r\n");
  // mkfifo creates no parent directories, so this follows the writes that made site/.
  if (::mkfifo((root_ / "site/fifo").c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo");
  }

  // Order counts here: main:80 goes in first because the first host is the fallback.
  add("main:80", host("site", "", "", ""));
  add("res:80", host("site", "res", "", ""));
  add("secure:80", host("site", "", "auth.txt", ""));
  add("other:443", host("site/docs", "", "", ""));
  HostConfig moved = host("", "", "", "https://example.org/new");
  moved.redirect_permanent = true;
  add("moved:80", moved);
  add("temp:80", host("", "", "auth.txt", "https://example.org/tmp"));
  add("bare:80", host("", "", "", ""));
  HostConfig site = host("static", "", "", "");
  site.index_pages = true;
  site.fallback = "/index.html";
  site.precompressed = true;
  site.headers = {{"*.js", {{"Cache-Control", "max-age=60"}}}, {"*", {{"X-Rule", "any"}}}};
  add("static:80", site);
  HostConfig keep = host("", "", "", "https://example.org/");
  keep.redirect_keep_path = true;
  add("keep:80", keep);
}

HandlerSite::~HandlerSite() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void HandlerSite::write(const std::string& relative, std::string_view content) const {
  const std::filesystem::path file = root_ / relative;
  std::filesystem::create_directories(file.parent_path());
  {
    // The block closes the stream before the time is set; a flush after that would move the
    // modification time to now.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  set_settled_time(file);
}

HostConfig HandlerSite::host(const std::string& root, const std::string& resources,
                             const std::string& authfile, const std::string& redirect_to) const {
  // An empty setting stays empty. Joined to `root_` it would name the temporary directory itself,
  // and bare:80 would gain a root.
  const auto in_root = [this](const std::string& relative) {
    return relative.empty() ? std::string() : (root_ / relative).string();
  };
  HostConfig host;
  host.root = in_root(root);
  host.resources = in_root(resources);
  host.authfile = in_root(authfile);
  host.redirect_to = redirect_to;
  return host;
}

void HandlerSite::add(const std::string& key, HostConfig host) {
  host.host = key;
  // The key needs a colon: "main:80" gives "80", but without one npos + 1 wraps to 0 and the whole
  // key becomes the port.
  host.port = key.substr(key.find(':') + 1);
  config_.put_host(key, std::move(host));
}

}  // namespace tolvar::fuzz
