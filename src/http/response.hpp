#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/file_descriptor.hpp"

namespace tolvar {

// A run of bytes of an open file: what a document answer sends after its
// head. The file is sent from where it lies, never copied into memory, so an
// answer costs the same memory whatever the file's size.
struct FileSlice {
  FileDescriptor file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What follows a head: bytes made in memory (built-in status pages; empty for
// HEAD, 304 and redirects) or a slice of a file.
using Body = std::variant<std::string, FileSlice>;

// The number of bytes a body sends.
inline std::uint64_t body_size(const Body& body) {
  if (const auto* slice = std::get_if<FileSlice>(&body)) return slice->length;
  return std::get<std::string>(body).size();
}

// One header line of an answer: its name and its value, as written.
struct HeaderField {
  std::string name;
  std::string value;

  bool operator==(const HeaderField&) const = default;
};

// One complete answer as data: the status, the header fields in the order
// they are written, and the body. The fields of the connection that carries
// it (Connection over HTTP/1.1) are not the answer's: its protocol's writer
// adds them (see write_head).
struct Response {
  std::uint16_t status = 200;
  std::vector<HeaderField> fields;
  Body body;
  // The user whose Basic credentials were accepted, for the access log;
  // never sent.
  std::string user{};
  // The place in the host table of the host that answered, for the request
  // counts of the metrics; none for an answer of no host.
  std::optional<std::size_t> host_position{};
};

}  // namespace tolvar
