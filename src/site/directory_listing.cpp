/*
 * Reads a directory into a sorted listing of limited length and renders it as an HTML page.
 * read_listing drops what may_be_listed refuses and keeps the first entries in the order of
 * listed_before, counting the rest. render_listing prints the entries in the order it gets them,
 * so the sorting must be done before. Each name is written twice in different encodings:
 * listing_href makes the link target and escape_html the visible text.
 */
#include "site/directory_listing.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "lib/utf8.hpp"

namespace tolvar {

// Directories come before files, and names decide within each group. The heap calls and the final
// sort in read_listing must all use this one order, or the wrong entries are dropped.
bool listed_before(const ListedEntry& a, const ListedEntry& b) {
  if (a.directory != b.directory) return a.directory;
  // std::string compares its bytes as unsigned char: byte order.
  return a.name < b.name;
}

bool may_be_listed(const DirectoryEntry& entry, const std::optional<FileKey>& hidden) {
  if (entry.name.empty() || entry.name.front() == '.') return false;
  if (!entry.status.regular && !entry.status.directory) return false;
  // Comparing device and inode instead of names also hides the file under any other hard link in
  // the directory.
  return !hidden || hidden->device != entry.status.key.device ||
         hidden->inode != entry.status.key.inode;
}

// Fills the listing from the callback of list_directory. When that call reports failure the result
// is nullopt, and entries already collected are discarded.
std::optional<DirectoryListing> read_listing(const FileSystem& files, const std::string& path,
                                             const std::optional<FileKey>& hidden, int& error,
                                             std::size_t limit) {
  DirectoryListing listing;
  // A heap whose front is the last entry kept: a directory of any size costs
  // `limit` entries of memory, and the entries kept are the first in order.
  std::vector<ListedEntry>& kept = listing.entries;
  const bool read = files.list_directory(
      path,
      [&](const DirectoryEntry& entry) {
        if (!may_be_listed(entry, hidden)) return;
        ListedEntry row{std::string(entry.name), entry.status.directory,
                        entry.status.directory ? 0 : entry.status.key.size, entry.status.modified};
        if (kept.size() < limit) {
          kept.push_back(std::move(row));
          std::push_heap(kept.begin(), kept.end(), listed_before);
          return;
        }
        // Once the heap is full, each further entry costs exactly one place, either its own or
        // that of the entry it displaces. With a limit of 2 and files a, c, b, the b displaces c
        // and the count is 1.
        ++listing.not_shown;
        // The heap is empty here only when the limit is 0, and front() must not be called then.
        if (kept.empty() || !listed_before(row, kept.front())) return;
        // pop_heap moves the last entry in order to the back, where the new row overwrites it;
        // push_heap then restores the heap.
        std::pop_heap(kept.begin(), kept.end(), listed_before);
        kept.back() = std::move(row);
        std::push_heap(kept.begin(), kept.end(), listed_before);
      },
      error);
  if (!read) return std::nullopt;
  // Needs an intact heap, and leaves the entries ascending by listed_before.
  std::sort_heap(kept.begin(), kept.end(), listed_before);
  return listing;
}

std::string escape_html(std::string_view text) {
  // Replacing invalid sequences first keeps the page valid UTF-8. Escaping byte by byte is then
  // sound, since no byte of a multibyte character equals an ASCII one.
  const std::string valid = decode_utf8_with_replacement(text);
  std::string escaped;
  escaped.reserve(valid.size());
  for (const char c : valid) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

namespace {

// Bytes a link may carry as they are: unreserved characters and the
// sub-delimiters of a path segment that need no escaping in a quoted
// attribute ("&" and "'" do, so they are encoded).
bool stays_in_href(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Pads to two digits, so 7 becomes "07"; hundreds would be dropped, so the value must stay below
// 100.
void append_two_digits(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string listing_href(std::string_view name, bool directory) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string href;
  href.reserve(name.size() + 3);
  // A colon in the first segment of a relative link makes it a scheme.
  if (name.find(':') != std::string_view::npos) href += "./";
  // The raw bytes of the name are encoded, without the replacement done for display, so a name
  // that is not UTF-8 still links to its own bytes. "%" is encoded too: "a%20" becomes "a%2520".
  for (const char c : name) {
    // Where char is signed, a byte such as 0xE9 would be negative and index outside `hex`;
    // unsigned, it gives "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if (stays_in_href(byte)) {
      href += c;
    } else {
      href += '%';
      href += hex[byte >> 4];
      href += hex[byte & 0x0F];
    }
  }
  // With the slash, relative links in the page behind it resolve inside that directory.
  if (directory) href += '/';
  return href;
}

std::string listing_date(TimePoint time) {
  using namespace std::chrono;
  // floor rounds towards the past even for times before 1970, so the time of day left after
  // subtracting the day is never negative.
  const auto minute = floor<minutes>(time);
  const auto day = floor<days>(minute);
  const year_month_day date{day};
  const hh_mm_ss clock{minute - day};
  std::string text = std::to_string(static_cast<int>(date.year()));
  text += '-';
  append_two_digits(text, static_cast<unsigned>(date.month()));
  text += '-';
  append_two_digits(text, static_cast<unsigned>(date.day()));
  text += ' ';
  append_two_digits(text, static_cast<unsigned>(clock.hours().count()));
  text += ':';
  append_two_digits(text, static_cast<unsigned>(clock.minutes().count()));
  return text;
}

std::string render_listing(std::string_view path, const DirectoryListing& listing) {
  // Escaped once here, because the same text goes into both the title and the heading.
  const std::string title = "Index of " + escape_html(path);
  std::string page;
  page.reserve(512 + listing.entries.size() * 128);
  page +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  page += title;
  page +=
      "</title>\n<style>td,th{padding:0 1em 0 0;text-align:left}td.size{text-align:right}</style>\n"
      "</head>\n<body>\n<h1>";
  page += title;
  page +=
      "</h1>\n<table>\n<thead><tr><th>Name</th><th>Size</th><th>Modified</th></tr></thead>\n"
      "<tbody>\n";
  // The root has no parent to link to.
  if (path != "/") {
    page += "<tr><td><a href=\"../\">../</a></td><td class=\"size\"></td><td></td></tr>\n";
  }
  for (const ListedEntry& entry : listing.entries) {
    page += "<tr><td><a href=\"";
    page += listing_href(entry.name, entry.directory);
    page += "\">";
    page += escape_html(entry.name);
    // This slash is only for display; listing_href has added its own to the link.
    if (entry.directory) page += '/';
    page += "</a></td><td class=\"size\">";
    page += entry.directory ? std::string("-") : std::to_string(entry.size);
    page += "</td><td>";
    page += listing_date(entry.modified);
    page += "</td></tr>\n";
  }
  if (listing.not_shown > 0) {
    page += "<tr><td colspan=\"3\">\u2026 ";
    page += std::to_string(listing.not_shown);
    page += listing.not_shown == 1 ? " more entry not shown" : " more entries not shown";
    page += "</td></tr>\n";
  }
  page += "</tbody>\n</table>\n</body>\n</html>\n";
  return page;
}

}  // namespace tolvar
