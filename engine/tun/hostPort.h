// Port validation and host:port splitting for option arguments.
#pragma once

#include <string>

#include "engine/tun/exception.h"

namespace hxproxy::HostPort {

HX_EXCEPTION(host_port_error);

// 1 to 5 digits with a value from 1 to 65535.
bool is_valid_port(const std::string& port, unsigned* value = nullptr);
// 1 to 256 characters of letters, digits, ':', '-' and '.'.
bool is_valid_host(const std::string& host);

// Throws host_port_error "bad TITLE port number: PORT" for an invalid port.
void check_port(const std::string& port, const std::string& title, unsigned* value = nullptr);

// Splits "host:port" or "[v6]:port" at the last ':' outside brackets. Without
// a port part, host is the whole text and port the default, or the result is
// false when the default is empty.
bool split_host_port(const std::string& text, std::string& host, std::string& port,
                     const std::string& defaultPort, unsigned* portNumber = nullptr);

}  // namespace hxproxy::HostPort
