// The payload text of the game packet rules and the in-place digit search.
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <random>

#include "engine/common/packetText.h"
#include "tests/unit/engine/config/game/detectionTestSupport.h"

namespace {

using hxproxy::hexDigitsFound;
using hxproxy::hexText;
using hxtest::payloadOf;

TEST(PacketText, RendersLowerCaseDigitsFromTheDataOffset) {
    hxproxy::BufferPtr buffer = hxproxy::newBuffer(8);
    buffer->write(reinterpret_cast<const uint8_t*>("\x00\x0f\xa0\xff\x17"), 5);
    // After the write the data starts past a nonzero offset, so the rendering must begin there and
    // not at the start of the storage.
    EXPECT_GT(buffer->offset(), 0u);
    EXPECT_EQ(hexText(buffer), "000fa0ff17");
    // An empty payload renders as an empty string, while a null buffer or one without storage
    // renders as the text NULL.
    EXPECT_EQ(hexText(payloadOf({})), "");
    EXPECT_EQ(hexText(hxproxy::BufferPtr()), "NULL");
    EXPECT_EQ(hexText(hxtest::storagelessPayload()), "NULL");
}

TEST(PacketText, DigitRulesMatchAcrossByteHalvesOnly) {
    // These bytes render as 01703f, and rules are searched in that text, so a hit may begin at the
    // low digit of a byte, as 1703 and 703 do.
    const auto bytes = payloadOf({0x01, 0x70, 0x3f});
    struct Case {
        const char* rule;
        bool found;
    } cases[] = {
        {"1703", true},   {"01703f", true}, {"0", true},       {"f", true},        {"3f", true},
        {"17", true},     {"703", true},    {"01703F", false}, {"01703f0", false}, {"", false},
        {"17 03", false}, {"NULL", false},  {"1g", false},     {"ff", false},      {"03f", true},
        {"0170", true},   {"1704", false},
    };
    // The misses cover upper-case digits, a rule longer than the text, the empty rule, spaces, the
    // word NULL, a non-hex digit and digit strings absent from the text; each failure prints its
    // rule.
    for (const auto& c : cases) EXPECT_EQ(hexDigitsFound(bytes, c.rule), c.found) << c.rule;
    // Empty, storage-less and null payloads never match, not even a single digit.
    EXPECT_FALSE(hexDigitsFound(payloadOf({}), "0"));
    EXPECT_FALSE(hexDigitsFound(hxtest::storagelessPayload(), "0"));
    EXPECT_FALSE(hexDigitsFound(hxproxy::BufferPtr(), "0"));
}

// The in-place search answers exactly what a search in the rendering would,
// for hits at either half of a byte and at the ends.
TEST(PacketText, DigitSearchAgreesWithTheRendering) {
    // The fixed seed makes all 3000 rounds repeat the same way on every run.
    std::mt19937 random(7);
    const char digits[] = "0123456789abcdef";
    for (int round = 0; round < 3000; ++round) {
        // Up to 23 bytes, possibly none.
        std::vector<uint8_t> bytes(random() % 24);
        // Few distinct values, so that partial hits are common.
        for (auto& b : bytes) b = static_cast<uint8_t>(random() % 3 == 0 ? random() : 0x11 * (random() % 3));
        const std::string text = hexText(bytes.data(), bytes.size());
        std::string rule;
        // Half the time the rule is a piece of the rendering starting at any digit, and a quarter
        // of those get a random last digit so that misses also occur.
        if (!text.empty() && random() % 2 == 0) {
            const size_t start = random() % text.size();
            rule = text.substr(start, 1 + random() % (text.size() - start));
            if (random() % 4 == 0) rule.back() = digits[random() % 16];
        } else {
            // Otherwise the rule is 1 to 8 digits drawn from 0, 1 and 2, the digits that the
            // common byte values 00, 11 and 22 produce.
            for (size_t n = 1 + random() % 8; n > 0; --n) rule.push_back(digits[random() % 3 * 1]);
        }
        // The reference answer is a plain search in the rendering; the empty rule is excluded
        // because find reports it found at position 0.
        const bool expected = !rule.empty() && text.find(rule) != std::string::npos;
        ASSERT_EQ(hexDigitsFound(bytes.data(), bytes.size(), rule), expected) << text << " / " << rule;
    }
}

TEST(PacketText, LongRulesTakeTheSlowPathWithTheSameAnswer) {
    std::vector<uint8_t> bytes(700);
    // i * 7 is cut to a byte, giving a fixed but varied pattern of 1400 digits.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    const std::string text = hexText(bytes.data(), bytes.size());
    // A 600-digit rule from an odd position and the whole 1400-digit text must both be found.
    EXPECT_TRUE(hexDigitsFound(bytes.data(), bytes.size(), text.substr(1, 600)));
    EXPECT_TRUE(hexDigitsFound(bytes.data(), bytes.size(), text));
    std::string wrong = text.substr(3, 900);
    // One changed digit in the middle of a 900-digit piece turns it into a miss.
    wrong[450] = wrong[450] == '0' ? '1' : '0';
    EXPECT_FALSE(hexDigitsFound(bytes.data(), bytes.size(), wrong));
    // A non-hex character at the end also gives a miss.
    EXPECT_FALSE(hexDigitsFound(bytes.data(), bytes.size(), text.substr(0, 599) + "x"));
}

TEST(PacketText, ARegexThatGivesUpIsNoHit) {
    const std::string text(2000, 'a');
    // Each pattern backtracks so much on 2000 letters that boost gives up by throwing.
    for (const char* pattern : {"(a*)*b", "(?:a+)+b", "(.*a){12}x"}) {
        const boost::regex regex(pattern);
        EXPECT_ANY_THROW(boost::regex_search(text, regex)) << pattern;
        // regexFound turns that exception into no hit.
        EXPECT_FALSE(hxproxy::regexFound(text, regex)) << pattern;
    }
    EXPECT_TRUE(hxproxy::regexFound("00aa17", boost::regex("a+1")));
    // A default-constructed regex is also no hit.
    EXPECT_FALSE(hxproxy::regexFound("00aa17", boost::regex()));
}

}  // namespace
