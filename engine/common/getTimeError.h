// Thrown by the engine's clock type when the time of day cannot be read.
#pragma once

#include <exception>

namespace hxproxy {

class get_time_error : public std::exception {
public:
    const char* what() const noexcept override { return "get_time_error"; }
};

}  // namespace hxproxy
