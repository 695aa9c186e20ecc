// Exceptions that carry a numeric code for the tun client's owner: bit 31 of
// the code word marks the error fatal, the low 31 bits are the code, and a
// word of 0 means "no code".
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace hxproxy {

class ExceptionCode : public std::exception {
public:
    static constexpr uint32_t kFatalFlag = 0x80000000u;

    ExceptionCode() noexcept = default;
    explicit ExceptionCode(uint32_t codeWord) noexcept : m_code(codeWord) {}
    ExceptionCode(uint32_t code, bool fatal) noexcept
        : m_code((code & ~kFatalFlag) | (fatal ? kFatalFlag : 0)) {}

    bool code_defined() const noexcept { return m_code != 0; }
    uint32_t code() const noexcept { return m_code & ~kFatalFlag; }
    bool fatal() const noexcept { return (m_code & kFatalFlag) != 0; }

private:
    uint32_t m_code = 0;
};

class ErrorCode : public ExceptionCode {
public:
    ErrorCode(uint32_t code, bool fatal, std::string message)
        : ExceptionCode(code, fatal), m_message(std::move(message)) {}

    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

}  // namespace hxproxy
