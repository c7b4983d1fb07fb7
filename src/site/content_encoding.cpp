/*
 * Turns an Accept-Encoding value into the codings the server may answer with, ordered by the
 * client's weights. accepted_codings cuts the value at commas and each element at its first
 * semicolon; element_weight searches the parameters for "q", and weight_of reads its number.
 * Weights are whole thousandths, so they compare exactly. Malformed input is not reported: it ends
 * as weight 0 or as a name that matches no coding.
 */
#include "site/content_encoding.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "lib/ascii.hpp"

namespace tolvar {

namespace {

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Blank text has to leave here, because substr throws when it starts at npos.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A weight in thousandths ("q=0.5" is 500), nullopt when it is not a
// weight: "0" or "1", optionally with a point and up to three digits, and
// never above 1.
std::optional<int> weight_of(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = (text[0] - '0') * 1000;
  if (text.size() == 1) return thousandths;
  // Five characters are the longest form, as in "0.125". A bare "0." passes and weighs 0, as the
  // loop then has no digits to read.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // "0.25" adds 2 * 100 and then 5 * 10, giving 250.
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  // The digits after "1." are only bounded here: "1.000" passes, "1.001" gives 1001 and is
  // refused.
  if (thousandths > 1000) return std::nullopt;
  return thousandths;
}

// The weight of one list element's parameters: 1000 without "q", the
// weight of "q=" otherwise (0 when it cannot be read).
int element_weight(std::string_view parameters) {
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    const std::string_view parameter = trim(parameters.substr(0, semicolon));
    // Advancing before the checks below lets their continue statements move on to the next
    // parameter instead of looping on this one.
    parameters =
        semicolon == std::string_view::npos ? std::string_view{} : parameters.substr(semicolon + 1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!equals_ignoring_case(trim(parameter.substr(0, equals)), "q")) continue;
    return weight_of(trim(parameter.substr(equals + 1))).value_or(0);
  }
  return 1000;
}

}  // namespace

std::vector<PrecompressedCoding> accepted_codings(std::string_view accept_encoding) {
  // The codings in their order of preference at equal weight, each with its
  // weight (-1 while not listed), then "*".
  constexpr std::array<PrecompressedCoding, 3> preferred = {brotli_coding, zstd_coding,
                                                            gzip_coding};
  // Indexed like `preferred`, so slot 2 is gzip, which the "x-gzip" branch relies on.
  std::array<int, 3> weights = {-1, -1, -1};
  int star = -1;
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    const std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const std::size_t semicolon = element.find(';');
    const std::string_view name = trim(element.substr(0, semicolon));
    const int weight =
        semicolon == std::string_view::npos ? 1000 : element_weight(element.substr(semicolon + 1));
    if (name == "*") {
      star = weight;
    } else if (equals_ignoring_case(name, "x-gzip")) {
      // A later entry overwrites an earlier one, so "gzip;q=0, x-gzip" leaves gzip at 1000.
      weights[2] = weight;
    } else {
      for (std::size_t index = 0; index < preferred.size(); ++index) {
        if (equals_ignoring_case(name, preferred[index].name)) weights[index] = weight;
      }
    }
  }
  std::vector<std::pair<int, PrecompressedCoding>> weighted;
  for (std::size_t index = 0; index < preferred.size(); ++index) {
    // A listed weight of 0 is kept apart from -1, so "gzip;q=0, *" accepts brotli and zstd but not
    // gzip.
    const int weight = weights[index] >= 0 ? weights[index] : std::max(star, 0);
    if (weight > 0) weighted.emplace_back(weight, preferred[index]);
  }
  // Stability keeps the order of `preferred` among equal weights: "gzip, br;q=0.5, zstd" gives
  // zstd, gzip, br.
  std::stable_sort(weighted.begin(), weighted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<PrecompressedCoding> accepted;
  accepted.reserve(weighted.size());
  for (const auto& [weight, coding] : weighted) accepted.push_back(coding);
  return accepted;
}

}  // namespace tolvar
