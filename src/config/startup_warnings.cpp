#include "config/startup_warnings.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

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

// A file the server must never hand out, and what it belongs to.
struct SecretFile {
  std::string_view kind;  // authentication_file, "TLS key" or "TLS certificate"
  std::string path;       // as configured
  std::string owner;      // "host \"a:80\"" or "port 443"
};

std::string in_quotes(std::string_view text) {
  return "\"" + escape_for_log(text) + "\"";
}

// Every configured secret file, each path once (the first owner named).
std::vector<SecretFile> secret_files(const Config& config) {
  std::vector<SecretFile> files;
  const auto add = [&files](SecretFile file) {
    if (file.path.empty()) return;
    const bool known = std::any_of(files.begin(), files.end(), [&file](const SecretFile& other) {
      return other.kind == file.kind && other.path == file.path;
    });
    if (!known) files.push_back(std::move(file));
  };
  for (const auto& [key, host] : config.hosts) {
    add({authentication_file, host.authfile, "host " + in_quotes(key)});
  }
  for (const auto& [port, ssl] : config.ssl) {
    add({"TLS key", ssl.key, "port " + escape_for_log(port)});
    add({"TLS certificate", ssl.cert, "port " + escape_for_log(port)});
  }
  return files;
}

// Whether the existing file `file` can be reached below the document root.
bool inside_root(const std::string& file, const std::string& root) {
  std::error_code error;
  const fs::path resolved_file = fs::weakly_canonical(file, error);
  if (!error) {
    const fs::path resolved_root = fs::weakly_canonical(root, error);
    if (!error && lies_below(resolved_file, resolved_root)) return true;
  }
  const fs::path written_file = fs::absolute(file, error).lexically_normal();
  if (error) return false;
  const fs::path written_root = fs::absolute(root, error).lexically_normal();
  return !error && lies_below(written_file, written_root);
}

}  // namespace

std::vector<std::string> no_root_warnings(const Config& config) {
  std::vector<std::string> warnings;
  for (const auto& [key, host] : config.hosts) {
    if (serves_documents(host) && host.root.empty()) {
      warnings.push_back(escape_for_log(key) + ": no document root: no documents are served");
    }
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
  const std::vector<SecretFile> files = secret_files(config);
  for (const SecretFile& file : files) {
    std::error_code error;
    if (!fs::exists(file.path, error)) continue;
    for (const auto& [key, host] : config.hosts) {
      if (!serves_documents(host) || host.root.empty() || !inside_root(file.path, host.root)) {
        continue;
      }
      // A host that uses the file itself is named as its owner, even when
      // an earlier host shares the file.
      const bool own = file.kind == authentication_file && host.authfile == file.path;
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
  const std::vector<std::string> secrets = secret_file_warnings(config);
  warnings.insert(warnings.end(), no_root.begin(), no_root.end());
  warnings.insert(warnings.end(), secrets.begin(), secrets.end());
  return warnings;
}

}  // namespace tolvar
