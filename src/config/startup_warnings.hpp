#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"

namespace tolvar {

// One line per host that serves documents (it does not redirect) but has an
// empty root, so that it answers every document with 404:
// "<host key>: no document root: no documents are served".
std::vector<std::string> no_root_warnings(const Config& config);

// One line per host that serves documents from a root that does not exist or
// is not a directory, so that it answers every document with 404:
// "<host key>: document root "<root>" does not exist: no documents are
// served" (or "is not a directory"). Relative roots resolve against the
// working directory, as the server's own reads do.
std::vector<std::string> unusable_root_warnings(const Config& config);

// Whether `file` lies below `directory`, both taken as absolute paths without
// "." and "..": compared component by component, so "/srv/site2" is not
// below "/srv/site". A path is not below itself.
bool lies_below(const std::filesystem::path& file, const std::filesystem::path& directory);

// std::filesystem::weakly_canonical for many paths that share directories,
// such as the roots of many hosts: the directory above a path is resolved
// once and kept, so that each path below it costs one or two status calls
// instead of a walk from the file system root. Paths whose last component is
// "." or ".." (or that end in a separator) are resolved whole. nullopt where
// weakly_canonical fails.
class PathResolver {
 public:
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path);

 private:
  std::unordered_map<std::string, std::optional<std::filesystem::path>> directories_;
};

// One line per secret file and serving host whose document root holds it, so
// that anyone may download it: every authentication file and every TLS key and
// certificate that exists, against the root of every host that serves
// documents. A file counts as inside a root when its path lies below the
// root's, compared after resolving symbolic links (weakly_canonical) or as
// written (made absolute and normalised, for a link inside the root that
// leads to the file). Relative paths resolve against the working directory.
std::vector<std::string> secret_file_warnings(const Config& config);

// Every warning of the start-up, in this order: the configuration's own
// (unknown keys, an unknown log level), hosts without a root, roots that
// cannot serve, secret files inside roots.
std::vector<std::string> startup_warnings(const Config& config);

}  // namespace tolvar
