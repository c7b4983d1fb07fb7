/*
 * Keeps small documents in a thread-local map, so no locking is needed and one thread never sees
 * another's. Beginning a round empties the map and turns keeping on for that thread for good.
 */
#include "store/round_documents.hpp"

#include <unordered_map>

#include "lib/limits.hpp"

namespace tolvar {

namespace {

struct Round {
  bool active = false;
  std::size_t bytes = 0;
  std::unordered_map<std::string, RoundDocument> documents;
};

thread_local Round round;

}  // namespace

void begin_document_round() {
  round.active = true;
  if (round.documents.empty()) return;
  round.documents.clear();
  round.bytes = 0;
}

// The pointer stays good while other documents are added, but not past the next
// begin_document_round.
const RoundDocument* round_document(const std::string& path) {
  if (round.documents.empty()) return nullptr;
  const auto found = round.documents.find(path);
  return found == round.documents.end() ? nullptr : &found->second;
}

void keep_round_document(const std::string& path, const FileStatus& status, const std::string& hash,
                         const std::string& content) {
  if (!round.active || round.documents.size() >= round_documents ||
      round.bytes + content.size() > round_document_bytes) {
    return;
  }
  try {
    // If this throws, the byte total below stays unchanged.
    round.documents.try_emplace(path, RoundDocument{status, hash, content});
    round.bytes += content.size();
  } catch (...) {
    // No memory to keep it: the next request reads it again.
  }
}

bool keeps_round_documents() {
  return round.active;
}

}  // namespace tolvar
