/*
 * Runs plain_scalar_type over a table of texts and compares the type it returns with the expected
 * one. The whole text decides the type, so one stray character, such as the x in 8080x or a space
 * at either end, makes a number a string.
 */
#include "config/yaml_scalar_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvar {
namespace {

// The core-schema forms of plain scalars: what the configuration reader
// takes for a number, a boolean or a string.
TEST(YamlScalarType, PlainScalars) {
  // Near misses sit beside the forms they resemble. 0x1F is an integer, but 0x has no digits, 0o8
  // has a digit outside octal and 0X1F has an upper-case prefix, so these are strings. A dot needs
  // a digit on at least one side: 1. and .5 are floating, .e5 is not.
  const struct {
    std::string text;
    YamlType type;
  } cases[] = {
      {"443", YamlType::integer},    {"-1", YamlType::integer},        {"+80", YamlType::integer},
      {"0x1F", YamlType::integer},   {"0xfa", YamlType::integer},      {"0o17", YamlType::integer},
      {"0x", YamlType::string},      {"0o8", YamlType::string},        {"0X1F", YamlType::string},
      {"1.5", YamlType::floating},   {"1.", YamlType::floating},       {".5", YamlType::floating},
      {"-.5", YamlType::floating},   {"+1e5", YamlType::floating},     {"1E-5", YamlType::floating},
      {"1.e5", YamlType::floating},  {"-1.5e+10", YamlType::floating}, {".inf", YamlType::floating},
      {"-.Inf", YamlType::floating}, {"+.INF", YamlType::floating},    {".nan", YamlType::floating},
      {".NaN", YamlType::floating},  {"-.nan", YamlType::string},      {".Nan", YamlType::string},
      {"1e", YamlType::string},      {"e5", YamlType::string},         {".", YamlType::string},
      {".e5", YamlType::string},     {"1.2.3", YamlType::string},      {"1e5e5", YamlType::string},
      {"-", YamlType::string},       {"+", YamlType::string},          {"1_000", YamlType::string},
      {"", YamlType::string},        {" 1", YamlType::string},         {"1 ", YamlType::string},
      {"true", YamlType::boolean},   {"false", YamlType::boolean},     {"True", YamlType::string},
      {"yes", YamlType::string},     {"www", YamlType::string},        {"8080x", YamlType::string},
  };
  for (const auto& c : cases) {
    // The quotes keep an empty text or an outer space visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(plain_scalar_type(c.text), c.type);
  }
}

}  // namespace
}  // namespace tolvar
