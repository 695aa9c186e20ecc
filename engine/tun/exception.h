// Base of the tun layer's exceptions. Subclasses made with HX_EXCEPTION put
// their class name in front of the message, so a log of what() alone still
// tells which layer failed.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace hxproxy {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : m_message(std::move(message)) {}

    const char* what() const noexcept override { return m_message.c_str(); }
    const std::string& message() const noexcept { return m_message; }

private:
    std::string m_message;
};

}  // namespace hxproxy

// Declares class C deriving from hxproxy::Exception whose message is
// "C: " followed by the text given to the constructor.
#define HX_EXCEPTION(C)                                                             \
    class C : public ::hxproxy::Exception {                                         \
    public:                                                                         \
        explicit C(const std::string& err) : ::hxproxy::Exception(#C ": " + err) {} \
    }
