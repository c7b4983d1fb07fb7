#pragma once

#include "config/command_line.hpp"
#include "config/config.hpp"

namespace tolvar {

// What `tolvar --check` reports for a configuration that has been read
// without error: every port of a host is a port number, every TLS port's
// contexts can be made (keys, certificates and their match, each host's own
// pair), and the start-up warnings. Status 0 with a summary of ports and
// hosts on standard output, or 1 with one line per failed port on standard
// error, in the words a start would use. Nothing is bound or started.
ProgramExit check_configuration(const Config& config);

}  // namespace tolvar
