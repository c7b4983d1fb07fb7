#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/server_fixture.hpp"

namespace tolvar::test {

// A server whose one host, "<name>:<free port>", serves the folder www of a
// temporary directory; tests fill www first, then start.
class OneHostTest : public ::testing::Test {
 protected:
  void start(const std::string& name, const std::string& loglevel = "info") {
    port_ = free_port();
    const auto config = dir_.write(
        "tolvar.yaml",
        yaml_config({{name + ":" + std::to_string(port_), dir_.path() / "www", {}}}, loglevel));
    server_ = start_server(config, dir_.path());
    ASSERT_TRUE(wait_until_listening(port_)) << server_->errors();
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace tolvar::test
