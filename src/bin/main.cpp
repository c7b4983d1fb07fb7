#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "config/config.hpp"
#include "config/startup_warnings.hpp"
#include "http/media_types.hpp"
#include "lib/log_escape.hpp"
#include "log/log.hpp"
#include "process/check.hpp"
#include "process/signals.hpp"
#include "process/startup.hpp"

int main(int argc, char** argv) {
  // Before any thread exists, so that all of them inherit the mask: only
  // the signal thread takes those signals (see start_signal_thread).
  tolvar::block_handled_signals();
  // A peer that goes away must make a write fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tolvar::set_command_line(argc, argv);
  // Building the configuration reports its errors and exits; --check then
  // goes no further than the checks a start makes before it listens.
  if (tolvar::CONFIG->check) {
    const tolvar::ProgramExit checked = tolvar::check_configuration(tolvar::CONFIG);
    std::fwrite(checked.out.data(), 1, checked.out.size(), stdout);
    std::fwrite(checked.err.data(), 1, checked.err.size(), stderr);
    return checked.status;
  }

  // The first log statement builds the configuration: errors end the process
  // here, before anything is printed.
  tolvar::log_info("Starting tolvar/2 (DEV)");
  tolvar::log_info([] { return "Config file: " + tolvar::escape_for_log(tolvar::CONFIG->file); });
  // Read now, at whatever level, so no request ever waits for the file.
  const tolvar::MediaTypes& media_types = tolvar::MEDIA_TYPES();
  tolvar::log_info([&] { return "Media types: " + tolvar::describe_media_types(media_types); });
  // Warnings go to standard error, once, before any port is listened on.
  for (const std::string& warning : tolvar::startup_warnings(tolvar::CONFIG)) {
    std::fprintf(stderr, "%s\n", warning.c_str());
  }
  std::fflush(stderr);
  try {
    return tolvar::run_startup();
  } catch (const std::exception& error) {
    // The start-up pool could not be made (no thread could be created).
    std::fprintf(stderr, "tolvar: %s\n", error.what());
    return 1;
  }
}
