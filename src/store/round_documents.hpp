#pragma once

#include <string>

#include "store/file_system.hpp"

namespace tolvar {

// A small document as one round of an event loop read it: its version, tag
// and bytes.
struct RoundDocument {
  FileStatus status;
  std::string hash;
  std::string content;
};

// The documents one round of a port's event loop has read, so that the
// requests of the round for the same document share one reading (h2load's
// hundred streams, a page's visitors arriving together). A round lasts from
// one wait for events to the next, a fraction of a millisecond: a document
// changed within it is served as the round first read it, as it would be to
// a request that came a moment earlier. Kept only on a thread that begins
// rounds (a loop); bounded (round_documents of limits.hpp).

// Starts a new round on this thread: what the last one read is forgotten.
void begin_document_round();

// The document the current round read at `path`, or null.
const RoundDocument* round_document(const std::string& path);

// Keeps what the current round read at `path`, on a thread that begins
// rounds and while the round's bound allows.
void keep_round_document(const std::string& path, const FileStatus& status, const std::string& hash,
                         const std::string& content);

// Whether this thread begins rounds.
bool keeps_round_documents();

}  // namespace tolvar
