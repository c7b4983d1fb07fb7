#include <csignal>
#include <cstdio>
#include <exception>

#include "config/config.hpp"
#include "lib/log.hpp"
#include "server/startup.hpp"

int main(int argc, char** argv) {
  // A peer that goes away must make a write fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tolvar::set_command_line(argc, argv);

  // The first log statement builds the configuration: errors end the process
  // here, before anything is printed.
  tolvar::log_info("Starting tolvar/2 (DEV)");
  tolvar::log_info([] { return "Config file: " + tolvar::CONFIG->file; });
  try {
    return tolvar::run_startup();
  } catch (const std::exception& error) {
    // The start-up pool could not be made (no thread could be created).
    std::fprintf(stderr, "tolvar: %s\n", error.what());
    return 1;
  }
}
