#include "config/startup_warnings.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "lib/log_escape.hpp"

namespace tolvar {

namespace {

namespace fs = std::filesystem;

bool serves_documents(const HostConfig& host) {
  return host.redirect_to.empty();
}

// The components of a path that name something: a trailing separator
// ("/srv/site/") adds an empty one, which is left out.
std::vector<fs::path> named_components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

constexpr std::string_view authentication_file = "authentication file";
constexpr std::string_view tls_key_file = "TLS key";
constexpr std::string_view tls_certificate_file = "TLS certificate";

// A file the server must never hand out, and what it belongs to.
struct SecretFile {
  std::string_view kind;  // authentication_file, tls_key_file or tls_certificate_file
  std::string path;       // as configured
  std::string owner;      // "host \"a:80\"" or "port 443"
};

std::string in_quotes(std::string_view text) {
  return "\"" + escape_for_log(text) + "\"";
}

// Every configured secret file, each path once (the first owner named).
std::vector<SecretFile> secret_files(const Config& config) {
  std::vector<SecretFile> files;
  // Kinds and paths listed so far (views of the configuration's texts): with
  // a file of its own per host, searching the list would make the start-up
  // quadratic in the number of hosts.
  std::set<std::pair<std::string_view, std::string_view>> listed;
  const auto add = [&](std::string_view kind, const std::string& path, const auto& owner) {
    if (!path.empty() && listed.emplace(kind, path).second) {
      files.push_back({kind, path, owner()});
    }
  };
  for (const auto& [key, host] : config.hosts) {
    add(authentication_file, host.authfile, [&key = key] { return "host " + in_quotes(key); });
  }
  for (const auto& [key, host] : config.hosts) {
    const auto owner = [&key = key] { return "host " + in_quotes(key); };
    add(tls_key_file, host.tls_key, owner);
    add(tls_certificate_file, host.tls_cert, owner);
  }
  for (const auto& [port, ssl] : config.ssl) {
    const auto owner = [&port = port] { return "port " + escape_for_log(port); };
    add(tls_key_file, ssl.key, owner);
    add(tls_certificate_file, ssl.cert, owner);
  }
  return files;
}

// Whether the host itself uses the file as the kind of file it is listed as.
bool uses_file(const HostConfig& host, const SecretFile& file) {
  if (file.kind == authentication_file) return host.authfile == file.path;
  if (file.kind == tls_key_file) return host.tls_key == file.path;
  return host.tls_cert == file.path;
}

// A path as one text: each component that names something (see
// named_components) as its length, a colon and its text. The text of a
// directory begins the texts of the paths below it, and no two paths share
// a text.
using PathKey = std::string;

PathKey path_key(const fs::path& path) {
  PathKey key;
  for (const fs::path& part : path) {
    if (part.empty()) continue;
    key += std::to_string(part.native().size());
    key += ':';
    key += part.native();
  }
  return key;
}

// The two forms in which a file is compared with a root: symbolic links
// resolved (weakly_canonical), and as written (made absolute and
// normalised). A form that cannot be made is missing.
struct PathForms {
  std::optional<PathKey> resolved;
  std::optional<PathKey> written;
};

PathForms path_forms(const std::string& path, PathResolver& resolver) {
  PathForms forms;
  if (const std::optional<fs::path> resolved = resolver.resolve(path)) {
    forms.resolved = path_key(*resolved);
  }
  std::error_code error;
  const fs::path written = fs::absolute(path, error).lexically_normal();
  if (!error) forms.written = path_key(written);
  return forms;
}

std::optional<fs::path> resolve_whole(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// The hosts that serve documents, by both forms of their root. The hosts
// whose root holds a file are found by looking up the directories above the
// file: each distinct root is resolved once, and no file is compared with
// every host.
class RootIndex {
 public:
  RootIndex(const Config& config, PathResolver& resolver) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_root;
    std::size_t position = 0;
    for (const auto& [key, host] : config.hosts) {
      if (serves_documents(host) && !host.root.empty()) by_root[host.root].push_back(position);
      ++position;
    }
    for (const auto& [root, positions] : by_root) {
      const PathForms forms = path_forms(std::string(root), resolver);
      if (forms.resolved) append(resolved_[*forms.resolved], positions);
      if (forms.written) append(written_[*forms.written], positions);
    }
  }

  // The table positions, in order, of the hosts whose root holds the file:
  // the file lies below the root in either form.
  std::vector<std::size_t> holding(const PathForms& file) const {
    std::vector<std::size_t> positions;
    if (file.resolved) collect_below(resolved_, *file.resolved, positions);
    if (file.written) collect_below(written_, *file.written, positions);
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
  }

 private:
  using Roots = std::unordered_map<PathKey, std::vector<std::size_t>>;

  static void append(std::vector<std::size_t>& to, const std::vector<std::size_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
  }

  // The hosts of every root that is a proper prefix of `file` (a path is not
  // below itself).
  static void collect_below(const Roots& roots, const PathKey& file,
                            std::vector<std::size_t>& positions) {
    std::size_t directory_end = 0;
    while (directory_end < file.size()) {
      if (const auto found = roots.find(file.substr(0, directory_end)); found != roots.end()) {
        append(positions, found->second);
      }
      // Past the next component: its length, the colon and its text.
      const std::size_t colon = file.find(':', directory_end);
      std::size_t length = 0;
      std::from_chars(file.data() + directory_end, file.data() + colon, length);
      directory_end = colon + 1 + length;
    }
  }

  Roots resolved_;
  Roots written_;
};

}  // namespace

std::optional<fs::path> PathResolver::resolve(const fs::path& path) {
  const fs::path leaf = path.filename();
  const fs::path parent = path.parent_path();
  if (leaf.empty() || leaf == "." || leaf == ".." || parent.empty() || parent == path) {
    return resolve_whole(path);
  }
  auto known = directories_.find(parent.native());
  if (known == directories_.end()) {
    known = directories_.emplace(parent.native(), resolve(parent)).first;
  }
  const std::optional<fs::path>& directory = known->second;
  if (!directory) return resolve_whole(path);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status)) {
    // An entry that exists and is no link is the resolved directory's.
    const fs::file_status own = fs::symlink_status(path, error);
    if (error || fs::is_symlink(own)) return resolve_whole(path);
    return *directory / leaf;
  }
  // What does not exist is appended to the resolved directory, as
  // weakly_canonical does; a status that cannot be known fails the same way
  // there.
  if (!fs::status_known(status)) return resolve_whole(path);
  return (*directory / leaf).lexically_normal();
}

std::vector<std::string> no_root_warnings(const Config& config) {
  std::vector<std::string> warnings;
  for (const auto& [key, host] : config.hosts) {
    if (serves_documents(host) && host.root.empty()) {
      warnings.push_back(escape_for_log(key) + ": no document root: no documents are served");
    }
  }
  return warnings;
}

std::vector<std::string> unusable_root_warnings(const Config& config) {
  std::vector<std::string> warnings;
  // Hosts often share a root: each is examined once.
  std::unordered_map<std::string, std::string_view> problems;
  for (const auto& [key, host] : config.hosts) {
    if (!serves_documents(host) || host.root.empty()) continue;
    auto [found, added] = problems.try_emplace(host.root);
    if (added) {
      std::error_code error;
      const fs::file_status status = fs::status(host.root, error);
      if (status.type() == fs::file_type::not_found) {
        found->second = "does not exist";
      } else if (!error && status.type() != fs::file_type::directory) {
        found->second = "is not a directory";
      }
    }
    if (found->second.empty()) continue;
    warnings.push_back(escape_for_log(key) + ": document root " + in_quotes(host.root) + " " +
                       std::string(found->second) + ": no documents are served");
  }
  return warnings;
}

bool lies_below(const fs::path& file, const fs::path& directory) {
  const std::vector<fs::path> file_parts = named_components(file);
  const std::vector<fs::path> directory_parts = named_components(directory);
  return file_parts.size() > directory_parts.size() &&
         std::equal(directory_parts.begin(), directory_parts.end(), file_parts.begin());
}

std::vector<std::string> secret_file_warnings(const Config& config) {
  std::vector<std::string> warnings;
  std::vector<SecretFile> files = secret_files(config);
  std::erase_if(files, [](const SecretFile& file) {
    std::error_code error;
    return !fs::exists(file.path, error);
  });
  // Roots are resolved only when there is a file to look for.
  if (files.empty()) return warnings;
  PathResolver resolver;
  const RootIndex roots(config, resolver);
  const auto hosts = config.hosts.begin();
  for (const SecretFile& file : files) {
    for (const std::size_t position : roots.holding(path_forms(file.path, resolver))) {
      const auto& [key, host] = hosts[static_cast<std::ptrdiff_t>(position)];
      // A host that uses the file itself is named as its owner, even when
      // an earlier host shares the file.
      const bool own = uses_file(host, file);
      std::string warning = "tolvar: warning: " + std::string(file.kind) + " " +
                            in_quotes(file.path) + " of " +
                            (own ? "host " + in_quotes(key) : file.owner) + " lies inside ";
      warning += own ? "its document root " + in_quotes(host.root)
                     : "the document root " + in_quotes(host.root) + " of host " + in_quotes(key);
      warnings.push_back(warning + " and can be downloaded");
    }
  }
  return warnings;
}

std::vector<std::string> startup_warnings(const Config& config) {
  std::vector<std::string> warnings = config.warnings;
  const std::vector<std::string> no_root = no_root_warnings(config);
  const std::vector<std::string> unusable_roots = unusable_root_warnings(config);
  const std::vector<std::string> secrets = secret_file_warnings(config);
  warnings.insert(warnings.end(), no_root.begin(), no_root.end());
  warnings.insert(warnings.end(), unusable_roots.begin(), unusable_roots.end());
  warnings.insert(warnings.end(), secrets.begin(), secrets.end());
  return warnings;
}

}  // namespace tolvar
