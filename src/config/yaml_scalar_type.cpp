/*
 * Sorts YAML nodes into types and turns integer text into one decimal form. A node's kind decides
 * first; for scalars the tag comes next, and only a plain scalar has its text matched against the
 * boolean, integer and float forms, with string as the fallback. Integers stay text throughout, so
 * their size is bounded by no machine type. The conversion does not check its input, so text
 * should be classified as an integer first.
 */
#include "config/yaml_scalar_type.hpp"

#include <algorithm>

#include "config/yaml_document.hpp"

namespace tolvar {

namespace {

// The scalar forms of the YAML 1.2 core schema, matched by hand: the
// patterns are small, and std::regex costs more to build than all the rest
// of the configuration code.

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// An empty text fails here, though std::all_of alone would accept it; this is what rejects "0x"
// without digits and a lone ".".
bool all_of(std::string_view text, bool (*accept)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}

// Drops one sign at most, so "--5" still fails the digit check that follows.
std::string_view without_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return text;
}

// [-+]?[0-9]+ | 0x[0-9a-fA-F]+ | 0o[0-7]+
bool is_integer(std::string_view text) {
  if (text.starts_with("0x")) {
    return all_of(text.substr(2), [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  if (text.starts_with("0o"))
    return all_of(text.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  // A sign is accepted only here: "-0x1F" gets past both prefix tests and fails at the "x".
  return all_of(without_sign(text), is_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal_float(std::string_view text) {
  text = without_sign(text);
  const std::size_t exponent = text.find_first_of("eE");
  // The exponent is checked and cut off first, leaving only the mantissa: "1.5e-3" checks "3",
  // then goes on with "1.5". For "e5" the mantissa is empty and fails below.
  if (exponent != std::string_view::npos) {
    if (!all_of(without_sign(text.substr(exponent + 1)), is_digit)) return false;
    text = text.substr(0, exponent);
  }
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return all_of(text, is_digit);
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = text.substr(dot + 1);
  if (whole.empty()) return all_of(fraction, is_digit);
  return all_of(whole, is_digit) && (fraction.empty() || all_of(fraction, is_digit));
}

// [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool is_special_float(std::string_view text) {
  const std::string_view unsigned_text = without_sign(text);
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") return true;
  // Compares the text with its sign, so "-.inf" is a float but "-.nan" is not.
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

// Multiplies the decimal digits in `decimal` by `base` and adds `digit`.
void multiply_add(std::string& decimal, unsigned base, unsigned digit) {
  // The new digit enters as the first carry, at the lowest place. "15" times 16 plus 15: 5 gives
  // 95, leaving 5 and carry 9; 1 gives 25, leaving 5 and carry 2, which goes in front: "255".
  unsigned carry = digit;
  for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) {
    const unsigned value = static_cast<unsigned>(*it - '0') * base + carry;
    *it = static_cast<char>('0' + value % 10);
    carry = value / 10;
  }
  // With base 16 the carry can reach 15 and so need two places: "9" times 16 plus 15 becomes
  // "159".
  while (carry != 0) {
    decimal.insert(decimal.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

std::string digits_to_decimal(std::string_view digits, unsigned base) {
  // Starting from "0" drops leading zeros, as a zero carry adds no place: "007" gives "7".
  std::string decimal = "0";
  for (const char c : digits) multiply_add(decimal, base, digit_value(c));
  return decimal;
}

}  // namespace

YamlType plain_scalar_type(std::string_view text) {
  if (text == "true" || text == "false") return YamlType::boolean;
  // Must come before the float test, which also accepts bare digits such as "12".
  if (is_integer(text)) return YamlType::integer;
  if (is_decimal_float(text) || is_special_float(text)) return YamlType::floating;
  return YamlType::string;
}

YamlType yaml_type(const YamlNode* node) {
  if (node == nullptr) return YamlType::missing;
  switch (node->kind) {
    case YamlNode::Kind::null:
      return YamlType::null;
    case YamlNode::Kind::sequence:
      return YamlType::sequence;
    case YamlNode::Kind::mapping:
      return YamlType::mapping;
    case YamlNode::Kind::scalar:
      break;
  }
  if (node->tag == "!" || node->tag == "tag:yaml.org,2002:str") return YamlType::string;
  // Other explicit tags are not resolved by content: a scalar tagged as an integer ends up here
  // too.
  if (node->tag != "?") return YamlType::other;
  return plain_scalar_type(node->scalar);
}

std::string integer_decimal_text(std::string_view text) {
  if (text.substr(0, 2) == "0x") return digits_to_decimal(text.substr(2), 16);
  if (text.substr(0, 2) == "0o") return digits_to_decimal(text.substr(2), 8);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::string decimal = digits_to_decimal(text, 10);
  // Zero loses its sign, so "-0", "+0" and "0x0" all give "0".
  return negative && decimal != "0" ? "-" + decimal : decimal;
}

std::string_view describe_yaml_type(YamlType type) {
  switch (type) {
    case YamlType::missing:
      return "nothing";
    case YamlType::null:
      return "null";
    case YamlType::boolean:
      return "a boolean";
    case YamlType::integer:
      return "an integer";
    case YamlType::floating:
      return "a float";
    case YamlType::string:
      return "a string";
    case YamlType::other:
      return "a value with an explicit tag";
    case YamlType::sequence:
      return "a sequence";
    case YamlType::mapping:
      return "a mapping";
  }
  return "an unknown value";
}

}  // namespace tolvar
