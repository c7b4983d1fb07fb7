/*
 * Checks that status_text gives code and reason phrase as one string for the codes it knows, and
 * throws for the rest.
 */
#include "http/status.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvar {
namespace {

TEST(Status, Texts) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {301, "301 Moved Permanently"},
      {302, "302 Found"},
      {304, "304 Not Modified"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {416, "416 Range Not Satisfiable"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(status_text(code), text);
  }
}

TEST(Status, UnknownCodesAreAProgrammingError) {
  // 428 and 430 sit on either side of the known 429, and 201 and 500 are real HTTP codes: being
  // valid HTTP is not enough, the code must be in the table.
  for (const std::uint16_t code : {0, 100, 201, 428, 430, 500, 999}) {
    SCOPED_TRACE(code);
    try {
      static_cast<void>(status_text(code));
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
      EXPECT_EQ(std::string(error.what()), "Unknown Status: " + std::to_string(code));
    }
  }
}

}  // namespace
}  // namespace tolvar
