#include "config/key_suggestion.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "lib/ascii.hpp"
#include "lib/limits.hpp"

namespace tolvar {

namespace {

std::size_t size_difference(std::string_view a, std::string_view b) {
  return a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the classic table at a time: row[j] is the distance between
  // the prefix of `a` read so far and the first j bytes of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t replaced = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, replaced});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string_view> closest_known_key(std::string_view key,
                                                  std::span<const std::string_view> known) {
  for (const std::string_view candidate : known) {
    if (equals_ignoring_case(key, candidate)) return candidate;
  }
  std::optional<std::string_view> best;
  std::size_t best_distance = max_key_suggestion_edits + 1;
  for (const std::string_view candidate : known) {
    // Lengths further apart than the limit cannot be close; a long key is
    // then never compared byte by byte.
    if (size_difference(key, candidate) > max_key_suggestion_edits) continue;
    const std::size_t distance = edit_distance(key, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace tolvar
