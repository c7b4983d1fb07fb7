#include <csignal>

#include "config/config.hpp"
#include "lib/log.hpp"

int main(int argc, char** argv) {
  // A peer that goes away must make a write fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tolvar::set_command_line(argc, argv);

  // The first log statement builds the configuration: errors end the process
  // here, before anything is printed.
  tolvar::log_info("Starting tolvar/2 (DEV)");
  tolvar::log_info([] { return "Config file: " + tolvar::CONFIG->file; });
  return 0;
}
