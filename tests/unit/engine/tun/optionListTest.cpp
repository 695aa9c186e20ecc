/*
 * Checks how OptionList::parse_csv_static turns comma-separated text into Options, and how those
 * Options are looked up and checked. Most failures are compared by the full what() text of the
 * thrown exception, so any change in message wording breaks these tests. printable_text and
 * utf8_char_count are tested as the way tokens appear in those messages and in render. Split and
 * HostPort are then tested on their own, HostPort again through its exception texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tun/hostPort.h"
#include "engine/tun/optionList.h"
#include "engine/tun/printableText.h"
#include "engine/tun/split.h"

namespace hxproxy {
namespace {

using Tokens = std::vector<std::string>;

// Returns the what() of a std::exception thrown by f, or "<no exception>" so that a call that
// should have failed shows up as a mismatch; any other exception type passes through.
template <typename F>
std::string what_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

std::vector<Tokens> tokens_of(const OptionList& list) {
    std::vector<Tokens> out;
    for (const Option& o : list) out.push_back(o.tokens());
    return out;
}

// Commas end options and whitespace (space, tab, CR, LF, VT, FF) ends tokens. Quotes group text
// and may join it, so a""b gives ab, and a lone "" gives an empty token. Outside quotes a
// backslash keeps a following quote or backslash, but a comma after it still splits: `x a\,b`
// gives {x,a} and {b}. The byte 0xff is dropped, and blank text gives no options.
TEST(OptionList, SplitsTermsAndTokens) {
    struct Case {
        std::string text;
        std::vector<Tokens> expected;
    } cases[] = {
        {"topology subnet,route 10.0.0.0 255.0.0.0 net_gateway,,ifconfig 10.8.0.2 255.255.255.0",
         {{"topology", "subnet"},
          {"route", "10.0.0.0", "255.0.0.0", "net_gateway"},
          {"ifconfig", "10.8.0.2", "255.255.255.0"}}},
        {"route \"a,b\"", {{"route", "a,b"}}},
        {"x a\\,b", {{"x", "a"}, {"b"}}},
        {"x a\\ b", {{"x", "a", "b"}}},
        {"x \"a b\"", {{"x", "a b"}}},
        {"x \"\" y", {{"x", "", "y"}}},
        {"x a\"\"b", {{"x", "ab"}}},
        {"x \\\"q\\\\", {{"x", "\"q\\"}}},
        {"x \"a\\\"b\"", {{"x", "a\"b"}}},
        {"  \t ", {}},
        {"", {}},
        {" a\t b\r\n,c\v\fd ", {{"a", "b"}, {"c", "d"}}},
        {"x a\xff"
         "b",
         {{"x", "ab"}}},
        {"x \"a,b\",y", {{"x", "a,b"}, {"y"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokens_of(OptionList::parse_csv_static(c.text)), c.expected) << c.text;
}

TEST(OptionList, LookupByName) {
    const OptionList list =
        OptionList::parse_csv_static("topology net30,route 1.0.0.0/8,topology subnet,route 2.0.0.0/7");
    // get_last returns the later of two same-named options, so "subnet" wins over "net30".
    ASSERT_NE(list.get_last("topology"), nullptr);
    EXPECT_EQ(list.get_last("topology")->ref(1), "subnet");
    ASSERT_NE(list.find_indices("route"), nullptr);
    // Indices count options across the whole list, so the routes are options 1 and 3.
    EXPECT_EQ(*list.find_indices("route"), (OptionList::IndexList{1, 3}));
    // Lookups are case sensitive.
    EXPECT_EQ(list.get_last("Topology"), nullptr);
    EXPECT_EQ(list.find_indices("absent"), nullptr);

    // The copy is independent: appending to it leaves the source at 4 options, and the copy's
    // index gains 4 for the new route.
    OptionList copy = list;
    copy.append_option(Option{"route", "3.0.0.0/8"});
    copy.append_option(Option{});
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_EQ(list.size(), 4u);
    EXPECT_EQ(*copy.find_indices("route"), (OptionList::IndexList{1, 3, 4}));
    EXPECT_EQ(copy.use_count(), 0);
}

TEST(OptionList, DirectiveNameLimit) {
    // Names of up to 64 characters are accepted; at 65 the message shows the first 32 followed by
    // "...".
    const std::string name64(64, 'n');
    EXPECT_EQ(OptionList::parse_csv_static(name64 + " x").size(), 1u);
    EXPECT_EQ(what_of([&] { OptionList::parse_csv_static(std::string(65, 'n') + " x"); }),
              "option_error: option '" + std::string(32, 'n') + "...' is too long");
    // The newline inside the quoted name appears as a space in the message.
    EXPECT_EQ(what_of([] { OptionList::parse_csv_static("\"a\nb\" x"); }),
              "option_error: option 'a b' is multiline");
}

TEST(OptionList, SizeLimit) {
    const std::string tooLarge = "option_error: server-pushed options data too large";
    EXPECT_EQ(what_of([] { OptionList::parse_csv_static(std::string(262144, 'a')); }), tooLarge);
    EXPECT_EQ(what_of([] { OptionList::parse_csv_static(std::string(262144, ',')); }), tooLarge);
    // One term, two tokens, one option: the text plus 16 + 2 * 16 + 64 bytes.
    const size_t fits = 262144 - 112 - 1;
    EXPECT_EQ(OptionList::parse_csv_static("a " + std::string(fits - 2, 'b')).size(), 1u);
    EXPECT_EQ(what_of([&] { OptionList::parse_csv_static("a " + std::string(fits - 1, 'b')); }), tooLarge);
    // Many small terms stay well below the byte size but not below the count.
    std::string many;
    // 3000 terms of five tokens make only 30000 bytes of text.
    for (int i = 0; i < 3000; ++i) many += "a b c d e,";
    EXPECT_EQ(what_of([&] { OptionList::parse_csv_static(many); }), tooLarge);
}

TEST(Option, ArgumentChecks) {
    const Option ifconfig{"ifconfig", "10.8.0.2"};
    EXPECT_EQ(what_of([&] { ifconfig.require_at_least(3); }),
              "option_error: option 'ifconfig' must have at least 2 arguments");
    EXPECT_EQ(what_of([&] { ifconfig.require_exactly(3); }),
              "option_error: option 'ifconfig' must have exactly 3 arguments");
    // Asking for a missing argument throws the same at-least message, while optional_arg below
    // returns an empty string instead.
    EXPECT_EQ(what_of([&] { ifconfig.arg(2, 256); }),
              "option_error: option 'ifconfig' must have at least 2 arguments");
    EXPECT_EQ(ifconfig.optional_arg(2, 256), "");
    EXPECT_EQ(ifconfig.arg(1, 8), "10.8.0.2");
    EXPECT_EQ(what_of([&] { ifconfig.arg(1, 7); }), "option_error: option 'ifconfig' is too long");
    // A lone CR counts as multiline, just as LF does.
    EXPECT_EQ(what_of([] { Option{"x", "a\rb"}.check_arg(1, 64); }), "option_error: option 'x' is multiline");
    // Characters, not bytes: four two-byte characters fit a limit of 4.
    EXPECT_NO_THROW((Option{"x", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}.check_arg(1, 4)));
    EXPECT_EQ(Option{}.describe(), "option");
    // range_error builds the message from the option name, the index and the bounds.
    EXPECT_EQ(what_of([] { Option{"route"}.range_error(4, 0, 1000000); }),
              "option_error: option 'route'[4] must be in the range [0,1000000]");
}

TEST(Option, NumberArg) {
    // Decimal and lowercase 0x hex are accepted, and a lone "-" reads as 0. An uppercase 0X, a
    // plus sign, blanks and a double minus are rejected as not numbers. Values must fit a signed
    // 32-bit int: 0xffffffff is 4294967295 and is rejected rather than read as -1, and 4294967297
    // is rejected rather than wrapped to 1.
    struct Case {
        std::string token;
        int value;
        std::string error;  // empty: accepted
    } cases[] = {
        {"0x1F", 31, ""},
        {"0xff", 255, ""},
        {"-", 0, ""},
        {"-1", -1, ""},
        {"1000000", 1000000, ""},
        {"2147483647", 2147483647, ""},
        {"-2147483648", -2147483647 - 1, ""},
        {"0x7fffffff", 2147483647, ""},
        {"0x", 0, "option_error: option 'n'[1] expecting a hex number"},
        {"0x1g", 0, "option_error: option 'n'[1] expecting a hex number"},
        {"0X1F", 0, "option_error: option 'n'[1] must be a number"},
        {"+3", 0, "option_error: option 'n'[1] must be a number"},
        {"", 0, "option_error: option 'n'[1] must be a number"},
        {"1 ", 0, "option_error: option 'n'[1] must be a number"},
        {"--1", 0, "option_error: option 'n'[1] must be a number"},
        {"2147483648", 0, "option_error: option 'n'[1] must be in the range [-2147483648,2147483647]"},
        {"4294967297", 0, "option_error: option 'n'[1] must be in the range [-2147483648,2147483647]"},
        {"-2147483649", 0, "option_error: option 'n'[1] must be in the range [-2147483648,2147483647]"},
        {"0x100000000", 0, "option_error: option 'n'[1] must be in the range [-2147483648,2147483647]"},
        {"0xffffffff", 0, "option_error: option 'n'[1] must be in the range [-2147483648,2147483647]"},
    };
    for (const auto& c : cases) {
        const Option o{"n", c.token};
        if (c.error.empty())
            EXPECT_EQ(o.number_arg(1), c.value) << c.token;
        else
            EXPECT_EQ(what_of([&] { o.number_arg(1); }), c.error) << c.token;
    }
    EXPECT_EQ(what_of([] { Option{"n"}.number_arg(1); }),
              "option_error: option 'n' must have at least 1 arguments");
}

TEST(Option, Render) {
    // Each token is shown in brackets, with a tab turned into a space, a control byte into '?',
    // and a token longer than 64 characters cut to 64 plus "...".
    EXPECT_EQ((Option{"route", "10.0.0.0", "255.0.0.0", "vpn_gateway"}.render()),
              "[route] [10.0.0.0] [255.0.0.0] [vpn_gateway]");
    EXPECT_EQ((Option{"x", "a\tb\x01"}.render()), "[x] [a b?]");
    EXPECT_EQ((Option{"x", std::string(70, 'z')}.render()), "[x] [" + std::string(64, 'z') + "...]");
}

TEST(PrintableText, Cases) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {std::string(40, 'a'), 32, std::string(32, 'a') + "..."},
        {std::string(32, 'a'), 32, std::string(32, 'a')},
        {"tab\tlf\ncr\r", 64, "tab lf cr "},
        {"ctl\x01\x7f", 64, "ctl??"},
        {"\xc3\xa9t\xc3\xa9", 64, "\xc3\xa9t\xc3\xa9"},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", 64, "\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xc0\xaf", 64, "??"},            // overlong
        {"\xed\xa0\x80", 64, "???"},       // surrogate
        {"\xf4\x90\x80\x80", 64, "????"},  // above U+10FFFF
        {"\xe2\x82", 64, "??"},            // truncated
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},
    };
    for (const auto& c : cases) EXPECT_EQ(printable_text(c.in, c.max), c.out) << c.in;
    // é, t, € and the stray 0xff make 4, since an invalid byte counts as one character.
    EXPECT_EQ(utf8_char_count("\xc3\xa9t\xe2\x82\xac\xff"), 4u);
    EXPECT_EQ(utf8_char_count("\xe2\x82"), 2u);
}

// by_char keeps empty fields and treats quotes as plain text unless QUOTES is given, and even then
// it keeps them; by_space collapses runs of spaces and removes the quotes it honours.
TEST(Split, ByCharKeepsEmptyTerms) {
    EXPECT_EQ(Split::by_char("", '/'), Tokens{""});
    EXPECT_EQ(Split::by_char("a/", '/'), (Tokens{"a", ""}));
    EXPECT_EQ(Split::by_char("\"a/b\"", '/'), (Tokens{"\"a", "b\""}));
    EXPECT_EQ(Split::by_char("\"a,b\",c", ',', Split::QUOTES), (Tokens{"\"a,b\"", "c"}));
    EXPECT_EQ(Split::by_space(" a  \"b c\" "), (Tokens{"a", "b c"}));
}

TEST(HostPort, CheckPort) {
    unsigned port = 0;
    HostPort::check_port("1", "P", &port);
    EXPECT_EQ(port, 1u);
    HostPort::check_port("65535", "P", &port);
    EXPECT_EQ(port, 65535u);
    // Only 1 through 65535 are valid; 0, values above the range, non-digits, empty text and a sign
    // are all rejected.
    for (const char* bad : {"0", "65536", "123456", "8o80", "", "-1"})
        EXPECT_THROW(HostPort::check_port(bad, "P"), HostPort::host_port_error) << bad;
    EXPECT_EQ(what_of([] { HostPort::check_port("70000", "PROXY_HTTP"); }),
              "host_port_error: bad PROXY_HTTP port number: 70000");
    // A 20-digit input is shown as its first 16 characters plus "...".
    EXPECT_EQ(what_of([] { HostPort::check_port(std::string(20, '9'), "X"); }),
              "host_port_error: bad X port number: " + std::string(16, '9') + "...");
}

TEST(HostPort, SplitHostPort) {
    // Brackets around an IPv6 host are removed. A missing port is accepted only when a default is
    // given, and port 0, an empty host or a space in the host make the call return false.
    struct Case {
        std::string text, defaultPort;
        bool ok;
        std::string host;
        unsigned port;
    } cases[] = {
        {"[fd00::1]:853", "", true, "fd00::1", 853},
        {"10.8.0.1:53", "", true, "10.8.0.1", 53},
        {"[fd00::1]", "", false, "", 0},
        {"[fd00::1]", "53", true, "fd00::1", 53},
        {"host", "", false, "", 0},
        {"host:0", "", false, "", 0},
        {":53", "", false, "", 0},
        {"ho st:53", "", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host, port;
        unsigned n = 0;
        EXPECT_EQ(HostPort::split_host_port(c.text, host, port, c.defaultPort, &n), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(n, c.port) << c.text;
        }
    }
}

}  // namespace
}  // namespace hxproxy
