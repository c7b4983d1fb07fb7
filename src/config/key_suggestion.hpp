#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tolvar {

// The Levenshtein distance of two byte strings: the fewest insertions,
// deletions and replacements of single bytes that turn one into the other.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The known key that an unknown `key` most likely means: one with the same
// letters in another case, else the nearest one at most two edits away (the
// earlier in `known` when two are equally near); nullopt when none is close.
std::optional<std::string_view> closest_known_key(std::string_view key,
                                                  std::span<const std::string_view> known);

}  // namespace tolvar
