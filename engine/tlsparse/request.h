// Base of the requests that the first-packet parsers fill.
#pragma once

#include <string>

namespace hxproxy {

class Request {
public:
    virtual std::string toString() const = 0;

    bool operator==(const Request&) const = default;

    // Also read (and, for HTTP, write back) the message body.
    bool m_parseContent = false;

protected:
    Request() = default;
    Request(const Request&) = default;
    Request& operator=(const Request&) = default;
    // Requests are owned through their concrete type, never deleted here.
    ~Request() = default;
};

}  // namespace hxproxy
