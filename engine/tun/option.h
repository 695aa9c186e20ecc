// One directive of the tun option text: a name and its arguments, with the
// argument checks every reader of a directive uses.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/tun/exception.h"

namespace hxproxy {

HX_EXCEPTION(option_error);

class Option {
public:
    Option() = default;
    explicit Option(std::vector<std::string> tokens) : m_tokens(std::move(tokens)) {}
    Option(std::initializer_list<std::string> tokens) : m_tokens(tokens) {}

    size_t size() const { return m_tokens.size(); }
    bool empty() const { return m_tokens.empty(); }
    const std::string& ref(size_t index) const { return m_tokens[index]; }
    const std::vector<std::string>& tokens() const { return m_tokens; }
    void push_back(std::string token) { m_tokens.push_back(std::move(token)); }

    // "option 'NAME'" (name cut to 32 printable characters), or "option".
    std::string describe() const;

    // n counts the name too.
    void require_at_least(size_t n) const;
    void require_exactly(size_t n) const;
    // Rejects a token with a line break or longer than maxChars characters;
    // an absent token passes.
    void check_arg(size_t index, size_t maxChars) const;

    const std::string& arg(size_t index, size_t maxChars) const;
    // The empty text when the option is shorter.
    std::string optional_arg(size_t index, size_t maxChars) const;
    // Decimal with optional "-" or hexadecimal with "0x"; values outside the
    // signed 32-bit range are rejected, not wrapped.
    int number_arg(size_t index) const;
    [[noreturn]] void range_error(size_t index, long long min, long long max) const;

    // "[tok] [tok] ..." with every token printable and cut to 64 characters.
    std::string render() const;

    bool operator==(const Option& other) const { return m_tokens == other.m_tokens; }

private:
    std::vector<std::string> m_tokens;
};

}  // namespace hxproxy
