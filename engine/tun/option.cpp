/*
 * Checks and reads the arguments of one directive, building error messages that name the directive
 * in printable form.
 */
#include "engine/tun/option.h"

#include <cstdint>

#include "engine/tun/printableText.h"

namespace hxproxy {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Option::describe() const {
    if (m_tokens.empty()) return "option";
    std::string name;
    try {
        // When printable_text throws, a fixed placeholder stands in for the name.
        name = printable_text(m_tokens[0], 32);
    } catch (const std::exception&) {
        name = "[DIRECTIVE]";
    }
    return "option '" + name + "'";
}

void Option::require_at_least(size_t n) const {
    // n counts the name, so the message gives n - 1: require_at_least(3) reports "at least 2
    // arguments".
    if (m_tokens.size() < n)
        throw option_error(describe() + " must have at least " + std::to_string(n - 1) + " arguments");
}

void Option::require_exactly(size_t n) const {
    if (m_tokens.size() != n)
        throw option_error(describe() + " must have exactly " + std::to_string(n) + " arguments");
}

void Option::check_arg(size_t index, size_t maxChars) const {
    if (index >= m_tokens.size()) return;
    const std::string& token = m_tokens[index];
    if (token.find_first_of("\r\n") != std::string::npos) throw option_error(describe() + " is multiline");
    if (utf8_char_count(token) > maxChars) throw option_error(describe() + " is too long");
}

const std::string& Option::arg(size_t index, size_t maxChars) const {
    // Reading token index needs index + 1 tokens, so a missing argument throws here rather than
    // indexing past the end.
    require_at_least(index + 1);
    check_arg(index, maxChars);
    return m_tokens[index];
}

std::string Option::optional_arg(size_t index, size_t maxChars) const {
    check_arg(index, maxChars);
    return index < m_tokens.size() ? m_tokens[index] : std::string();
}

int Option::number_arg(size_t index) const {
    const std::string& token = arg(index, 64);
    const std::string where = describe() + "[" + std::to_string(index) + "]";
    constexpr uint64_t kMaxPositive = INT32_MAX;
    // The negative limit is one more than the positive, so "-2147483648" is accepted and
    // "2147483648" is not.
    constexpr uint64_t kMaxNegative = uint64_t(INT32_MAX) + 1;
    uint64_t value = 0;
    // Only a lowercase "0x" prefix selects hexadecimal; "0X1F" goes to the decimal path and fails
    // on 'X'.
    if (token.size() >= 2 && token[0] == '0' && token[1] == 'x') {
        if (token.size() == 2) throw option_error(where + " expecting a hex number");
        for (size_t i = 2; i < token.size(); ++i) {
            const int digit = hex_value(token[i]);
            if (digit < 0) throw option_error(where + " expecting a hex number");
            value = value * 16 + static_cast<uint64_t>(digit);
            // Checking after each digit keeps value small enough that the next multiply cannot
            // overflow 64 bits; hex allows no more than INT32_MAX, so "0x80000000" is rejected.
            if (value > kMaxPositive) range_error(index, INT32_MIN, INT32_MAX);
        }
        return static_cast<int>(value);
    }
    const bool negative = !token.empty() && token[0] == '-';
    if (token.empty()) throw option_error(where + " must be a number");
    for (size_t i = negative ? 1 : 0; i < token.size(); ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') throw option_error(where + " must be a number");
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > (negative ? kMaxNegative : kMaxPositive)) range_error(index, INT32_MIN, INT32_MAX);
    }
    // Negating in 64 bits lets 2147483648 become INT32_MIN without overflowing a 32-bit int.
    return negative ? static_cast<int>(-static_cast<int64_t>(value)) : static_cast<int>(value);
}

void Option::range_error(size_t index, long long min, long long max) const {
    throw option_error(describe() + "[" + std::to_string(index) + "] must be in the range [" +
                       std::to_string(min) + "," + std::to_string(max) + "]");
}

std::string Option::render() const {
    std::string out;
    for (size_t i = 0; i < m_tokens.size(); ++i) {
        if (i) out += ' ';
        out += '[';
        // Each token is cut to 64 printable characters, so one long or binary argument cannot
        // flood the output.
        out += printable_text(m_tokens[i], 64);
        out += ']';
    }
    return out;
}

}  // namespace hxproxy
