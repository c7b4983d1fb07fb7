#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace tolvar {

// One line per host that serves documents (it does not redirect) but has an
// empty root, so that it answers every document with 404:
// "<host key>: no document root: no documents are served".
std::vector<std::string> no_root_warnings(const Config& config);

// Every warning of the start-up, in this order: the configuration's own
// (unknown keys), hosts without a root.
std::vector<std::string> startup_warnings(const Config& config);

}  // namespace tolvar
