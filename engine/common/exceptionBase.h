// A runtime error that carries a numeric code for callers that report it on.
#pragma once

#include <stdexcept>
#include <string>

namespace hxproxy {

class ExceptionBase : public std::runtime_error {
public:
    ExceptionBase(const std::string& message, int code) : std::runtime_error(message), m_code(code) {}

    int code() const noexcept { return m_code; }

private:
    int m_code;
};

}  // namespace hxproxy
