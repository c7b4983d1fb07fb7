#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// A target split at its first "?". `query` is the text between the first
// and the second "?" (what the log shows); `had_query` tells whether there
// was a "?" at all.
struct TargetParts {
  std::string_view path;
  std::string_view query;
  bool had_query;
};
TargetParts cut_query(std::string_view target);

// The path with its percent escapes decoded: "%" and two hexadecimal digits
// (either case) stand for that byte; "+" stays "+". nullopt when a "%" is not
// followed by two hexadecimal digits. A decoded NUL is kept (and refused
// where files are opened).
std::optional<std::string> percent_decode(std::string_view path);

// "/" means "/index.html"; every other target stays as it is.
std::string_view apply_default_document(std::string_view target);

// The target whose file answers: with index pages, a target ending in "/"
// names that directory's index.html; otherwise apply_default_document.
std::string index_target(std::string_view target, bool index_pages);

// The host's root immediately followed by the target. A host with an empty
// root serves no documents: its path is empty, never the working directory
// or the file system root.
std::string make_document_path(std::string_view root, std::string_view target);

// Whether the request may be answered with a document at all: the method is
// exactly GET or HEAD, the target begins with "/", the path is not empty (the
// host has a root) and holds no NUL (a NUL would cut the path short at the
// system call and name another file).
// Whether the document exists is then learned by loading it: a path that a
// status query finds but that cannot be loaded (a directory, no permission)
// is answered exactly like a missing one, so a separate query would cost a
// system call per request and change nothing.
bool may_serve_document(std::string_view method, std::string_view target, std::string_view path);

}  // namespace tolvar
