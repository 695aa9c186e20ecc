// Turns the argument vector of a macOS network program into the iproute2
// commands that do the same on Linux. Pure, so the whole table is testable.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hxplatform::programs {

using Argv = std::vector<std::string>;

struct Plan {
    std::vector<Argv> commands;  // each starts with "ip"; empty for a no-op
    std::string error;           // set when the form is unknown or malformed
};

// Name of the interface that holds `address`, empty when it is not local.
using LocalInterfaceOf = std::function<std::string(const std::string& address)>;

Plan planCommand(const Argv& mac, const LocalInterfaceOf& localInterfaceOf);

// "255.255.255.0" -> 24; -1 for a mask that is not contiguous or not IPv4.
int prefixFromNetmask(const std::string& mask);

}  // namespace hxplatform::programs
