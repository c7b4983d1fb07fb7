#pragma once

#include <string_view>

namespace tolvar {

// Tells the service manager (systemd, for a unit of Type=notify) about the
// process: sends `state` ("READY=1", "MAINPID=1234\nREADY=1", "STOPPING=1")
// as one datagram to the socket named by NOTIFY_SOCKET, a path or, starting
// with "@", an abstract name. Does nothing when the variable is not set;
// false when it is set and the datagram could not be sent.
bool notify_service_manager(std::string_view state);

}  // namespace tolvar
