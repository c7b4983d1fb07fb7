#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.hpp"
#include "lib/limits.hpp"
#include "store/file_system.hpp"

namespace tolvar {

// One row of a directory listing.
struct ListedEntry {
  std::string name;
  bool directory = false;
  std::uint64_t size = 0;  // bytes of a regular file; 0 for a directory
  TimePoint modified;
};

// The entries a listing shows, in their order, and how many more there were.
struct DirectoryListing {
  std::vector<ListedEntry> entries;
  std::uint64_t not_shown = 0;
};

// Directories before files, each by name in byte order.
bool listed_before(const ListedEntry& a, const ListedEntry& b);

// Whether an entry may be listed: a regular file or a directory (links
// followed), whose name does not begin with "." and which is not the file
// `hidden` names (device and inode: the host's authentication file, however
// its path is written).
bool may_be_listed(const DirectoryEntry& entry, const std::optional<FileKey>& hidden);

// The listable entries of the directory at `path`: the first `limit` of them
// in listed_before order, the count of the rest in `not_shown`. Memory stays
// bounded by `limit` whatever the directory holds. nullopt, with `error`
// (errno), when the directory cannot be read.
std::optional<DirectoryListing> read_listing(const FileSystem& files, const std::string& path,
                                             const std::optional<FileKey>& hidden, int& error,
                                             std::size_t limit = max_listing_entries);

// Text for HTML content and quoted attributes: & < > " ' as character
// references, bytes that are not UTF-8 as U+FFFD (the page is UTF-8).
std::string escape_html(std::string_view text);

// The relative link to an entry: every byte but letters, digits and
// -._~!$()*+,;=:@ percent-encoded, "/" after a directory, and "./" before a
// name holding ":", which would otherwise read as a scheme
// ("javascript:x").
std::string listing_href(std::string_view name, bool directory);

// A modification time as the listing shows it: "2026-12-18 09:30" (UTC).
std::string listing_date(TimePoint time);

// The HTML page listing the directory the decoded target `path` names (it
// ends with "/"): its title "Index of <path>", a link to "../" except at
// "/", then one row per entry (name, size in bytes for files, modification
// date) and, when entries were left out, "… N more entries not shown".
std::string render_listing(std::string_view path, const DirectoryListing& listing);

}  // namespace tolvar
