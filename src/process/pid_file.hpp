#pragma once

#include <string>

namespace tolvar {

// The process's PID in a file (`pid_file`), for operators who signal tolvar
// without a service manager: "kill -HUP $(cat /run/tolvar.pid)".

// Writes "<PID>\n" to `path` in one step (a reader never sees a part); a
// failure is logged as a warning and the server serves on.
void write_pid_file(const std::string& path);

// Removes the file at `path` when it still names this process. After a
// reload the copy has written its own PID there, and that file stays.
void remove_pid_file(const std::string& path);

}  // namespace tolvar
