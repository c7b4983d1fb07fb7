#pragma once

#include <string>
#include <string_view>

namespace tolvar {

struct YamlNode;

// The type of a YAML value as the configuration reads it. yaml-cpp leaves
// scalars untyped; the typing is made here.
enum class YamlType { missing, null, boolean, integer, floating, string, other, sequence, mapping };

// The type of a node: null when the parser made it null; a string for a
// quoted or block scalar or one tagged !!str; `other` for a scalar with any
// other explicit tag; a plain scalar is typed by its text
// (plain_scalar_type). No node (a key that is not there) is `missing`.
YamlType yaml_type(const YamlNode* node);

// Type of a plain (untagged, unquoted) scalar by its text: boolean for exactly
// true or false; integer for decimal, 0x hexadecimal or 0o octal digits;
// floating for decimal fractions and exponents, .inf and .nan; otherwise
// string (so True, yes and on are strings).
YamlType plain_scalar_type(std::string_view text);

// The decimal text of an integer plain scalar: no leading zeros, no plus
// sign, a minus sign for a negative value ("0443" -> "443", "0x1BB" -> "443",
// "-007" -> "-7"). Any size is converted exactly.
std::string integer_decimal_text(std::string_view text);

// "a string", "an integer", "nothing", ... for error messages.
std::string_view describe_yaml_type(YamlType type);

}  // namespace tolvar
