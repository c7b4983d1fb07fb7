#include "config/yaml_scalar_type.hpp"

#include <yaml-cpp/yaml.h>

#include <regex>

namespace tolvar {

namespace {

bool matches(std::string_view text, const std::regex& pattern) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

// Multiplies the decimal digits in `decimal` by `base` and adds `digit`.
void multiply_add(std::string& decimal, unsigned base, unsigned digit) {
  unsigned carry = digit;
  for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) {
    const unsigned value = static_cast<unsigned>(*it - '0') * base + carry;
    *it = static_cast<char>('0' + value % 10);
    carry = value / 10;
  }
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
  std::string decimal = "0";
  for (const char c : digits) multiply_add(decimal, base, digit_value(c));
  return decimal;
}

}  // namespace

YamlType plain_scalar_type(std::string_view text) {
  static const std::regex decimal_integer("[-+]?[0-9]+");
  static const std::regex hex_integer("0x[0-9a-fA-F]+");
  static const std::regex octal_integer("0o[0-7]+");
  static const std::regex decimal_float("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex infinity("[-+]?\\.(inf|Inf|INF)");
  static const std::regex not_a_number("\\.(nan|NaN|NAN)");

  if (text == "true" || text == "false") return YamlType::boolean;
  if (matches(text, decimal_integer) || matches(text, hex_integer) ||
      matches(text, octal_integer)) {
    return YamlType::integer;
  }
  if (matches(text, decimal_float) || matches(text, infinity) || matches(text, not_a_number)) {
    return YamlType::floating;
  }
  return YamlType::string;
}

YamlType yaml_type(const YAML::Node& node) {
  if (!node.IsDefined()) return YamlType::missing;
  if (node.IsNull()) return YamlType::null;
  if (node.IsSequence()) return YamlType::sequence;
  if (node.IsMap()) return YamlType::mapping;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return YamlType::string;
  if (tag != "?") return YamlType::other;
  return plain_scalar_type(node.Scalar());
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
