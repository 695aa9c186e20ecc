/*
 * Turns text settings into a RelayConfig. fromArgs walks the command line, splits each
 * --name=value or --name value pair and hands it to apply, which picks the setting by name, parses
 * and range-checks the value and stores it. A config setting makes apply call loadToml, which
 * turns each TOML value back into the same text form and feeds it through apply, so flags and file
 * keys share one set of checks. Settings take effect in the order given: listener, echo-address
 * and token flags add entries, while most others, including the list flags --auth and
 * --echo-ports, replace earlier values. Every rejected input surfaces as std::invalid_argument
 * naming the setting.
 */
#include "tests/peers/relay/relayConfig.h"

#include <cpptoml.h>

#include <charconv>
#include <sstream>
#include <stdexcept>

namespace hxrelay {

namespace {

// Reads decimal, or hexadecimal after a 0x or 0X prefix, and rejects trailing characters and
// values outside T's range. For example, "0x1F" as uint16_t gives 31, while "70000" or "12ab"
// throws; "0x" alone is read in base 10 and fails at the 'x'.
template <typename T>
T parseNumber(const std::string& name, const std::string& text) {
    T value{};
    const char* end = text.data() + text.size();
    int base = 10;
    const char* begin = text.data();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    auto [ptr, ec] = std::from_chars(begin, end, value, base);
    if (ec != std::errc() || ptr != end || begin == end)
        throw std::invalid_argument(name + ": not a number: " + text);
    return value;
}

// An empty text yields no parts and a trailing separator adds none ("1,2," gives two parts), but
// an inner empty field ("1,,2") yields an empty part that parseNumber then rejects.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

// Needs exactly two comma-separated 16-bit numbers: "1000,2000" gives {1000, 2000}, while "1000"
// or "1,2,3" throws.
std::pair<uint16_t, uint16_t> parsePair(const std::string& name, const std::string& text) {
    auto parts = split(text, ',');
    if (parts.size() != 2) throw std::invalid_argument(name + ": expected A,B: " + text);
    return {parseNumber<uint16_t>(name, parts[0]), parseNumber<uint16_t>(name, parts[1])};
}

// An empty value gives an empty list, so an empty --echo-ports clears the default ports.
std::vector<uint16_t> parsePortList(const std::string& name, const std::string& text) {
    std::vector<uint16_t> ports;
    for (const auto& p : split(text, ',')) ports.push_back(parseNumber<uint16_t>(name, p));
    return ports;
}

bool parseSwitch(const std::string& name, const std::string& text) {
    if (text == "on" || text == "true" || text == "1") return true;
    if (text == "off" || text == "false" || text == "0") return false;
    throw std::invalid_argument(name + ": expected on or off: " + text);
}

// Splits at the first separator only, so "name:pa:ss" gives the key "name" and the value "pa:ss".
// The key must not be empty, but the value may be.
std::pair<std::string, std::string> splitOnce(const std::string& name, const std::string& text, char sep) {
    auto pos = text.find(sep);
    if (pos == std::string::npos || pos == 0)
        throw std::invalid_argument(name + ": expected KEY" + sep + "VALUE: " + text);
    return {text.substr(0, pos), text.substr(pos + 1)};
}

// Maps each login kind name to the number stored in authTypes; any other name throws.
uint32_t authTypeOf(const std::string& name) {
    if (name == "none") return 2;
    if (name == "pap") return 3;
    if (name == "chap") return 4;
    if (name == "pap6") return 6;
    throw std::invalid_argument("auth: unknown kind " + name);
}

}  // namespace

// Splits at the last colon, so "[::1]:443" gives the address "[::1]" and port 443. The address
// text is not checked here, and an empty port throws.
ListenAddress parseListenAddress(const std::string& text) {
    auto pos = text.rfind(':');
    if (pos == std::string::npos) throw std::invalid_argument("expected ADDRESS:PORT: " + text);
    return {text.substr(0, pos), parseNumber<uint16_t>("port", text.substr(pos + 1))};
}

// Each pair of digits is parsed as a 0x-prefixed byte, so "7e4b" gives {0x7e, 0x4b}; a non-hex
// digit throws and an empty text gives no bytes.
std::vector<uint8_t> parseHex(const std::string& text) {
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + text);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(parseNumber<uint8_t>("hex", "0x" + text.substr(i, 2)));
    return out;
}

// Writes lowercase digits, high nibble first, two per byte, giving the text form parseHex reads
// back.
std::string toHex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

void RelayConfig::apply(const std::string& name, const std::string& value) {
    if (name == "tcp") {
        tcp.push_back(parseListenAddress(value));
    } else if (name == "tls") {
        tls.push_back(parseListenAddress(value));
    } else if (name == "udp") {
        udp.push_back(parseListenAddress(value));
    } else if (name == "kcp-tunnel") {
        kcpTunnel.push_back(parseListenAddress(value));
    } else if (name == "kcp-echo") {
        kcpEcho.push_back(parseListenAddress(value));
    } else if (name == "echo") {
        echoAddresses.push_back(value);
    } else if (name == "udp-echo") {
        udpEchoPorts = parsePortList(name, value);
    } else if (name == "echo-ports") {
        echoPorts = parsePortList(name, value);
    } else if (name == "cert") {
        certFile = value;
    } else if (name == "key") {
        keyFile = value;
    } else if (name == "event-log") {
        eventLog = value;
    } else if (name == "command-socket") {
        commandSocket = value;
    } else if (name == "user") {
        auto [user, password] = splitOnce(name, value, ':');
        users[user] = password;
    } else if (name == "auth") {
        // Replaces the whole default list instead of adding to it; an empty value leaves no login
        // kinds at all.
        authTypes.clear();
        for (const auto& kind : split(value, ',')) authTypes.push_back(authTypeOf(kind));
    } else if (name == "success-version") {
        successVersion = parseNumber<int>(name, value);
        if (successVersion < 1 || successVersion > 3)
            throw std::invalid_argument("success-version: 1, 2 or 3");
    } else if (name == "failure-version") {
        failureVersion = parseNumber<int>(name, value);
        if (failureVersion < 1 || failureVersion > 2) throw std::invalid_argument("failure-version: 1 or 2");
    } else if (name == "failure-code") {
        failureCode = parseNumber<uint16_t>(name, value);
    } else if (name == "tunnel-token") {
        tunnelToken = parseHex(value);
        // The success's token entries share one length byte with the session token's 18.
        if (tunnelToken.empty() || tunnelToken.size() > 235)
            throw std::invalid_argument("tunnel-token: 1 to 235 bytes");
    } else if (name == "token") {
        // Each --token adds one more pre-issued token, and each must be exactly 16 bytes.
        auto token = parseHex(value);
        if (token.size() != 16) throw std::invalid_argument("token: 16 bytes");
        tokens.push_back(token);
    } else if (name == "token-length") {
        tokenLength = parseNumber<size_t>(name, value);
        if (tokenLength < 4 || tokenLength > 16) throw std::invalid_argument("token-length: 4 to 16");
    } else if (name == "ack-data-ports") {
        ack.dataPorts = parsePair(name, value);
    } else if (name == "ack-connections") {
        ack.connections = parsePair(name, value);
    } else if (name == "ack-heartbeat") {
        ack.heartbeat = parsePair(name, value);
    } else if (name == "ack-dns") {
        if (value.size() > 252) throw std::invalid_argument("ack-dns: at most 252 bytes");
        ack.gameAreaDns = value;
    } else if (name == "ack-dns-masq-port") {
        ack.dnsMasqPort = parseNumber<uint16_t>(name, value);
    } else if (name == "ack-tcp-ports" || name == "ack-udp-ports" || name == "ack-faketcp-ports") {
        auto ports = parsePortList(name, value);
        // [type][length][count][ports]: the option's length byte caps the list.
        if (ports.size() > 126) throw std::invalid_argument(name + ": at most 126 ports");
        (name == "ack-tcp-ports"   ? ack.tcpPorts
         : name == "ack-udp-ports" ? ack.udpPorts
                                   : ack.fakeTcpPorts) = ports;
    } else if (name == "hop-control-key" || name == "hop-control-iv") {
        auto bytes = parseHex(value);
        if (bytes.size() != 16) throw std::invalid_argument(name + ": 16 bytes");
        // The length check above guarantees exactly 16 bytes, so the copy fills the fixed key or
        // IV array with no room left over.
        std::copy(bytes.begin(), bytes.end(), (name == "hop-control-key" ? hop.key : hop.iv).begin());
    } else if (name == "hop-data-ticket") {
        hop.dataTicket = parseHex(value);
    } else if (name == "hop-auth-token") {
        hop.authToken = value;
    } else if (name == "hop-service-ability") {
        hop.serviceAbility = parseNumber<uint64_t>(name, value);
    } else if (name == "hop-refuse") {
        hop.refuseCode = parseNumber<uint32_t>(name, value);
    } else if (name == "hop-connect-id-prefix") {
        if (value.empty() || value.size() > 64) throw std::invalid_argument(name + ": 1 to 64 characters");
        hop.connectIdPrefix = value;
    } else if (name == "hop-notices-first") {
        hop.noticesFirst = parseSwitch(name, value);
    } else if (name == "hop-notices-with-answer") {
        hop.noticesWithAnswer = parseSwitch(name, value);
    } else if (name == "hop-notices-after") {
        hop.noticesAfterMs = parseNumber<uint32_t>(name, value);
    } else if (name == "late-echo") {
        auto [address, delay] = splitOnce(name, value, '=');
        lateEchoes[address] = parseNumber<int64_t>(name, delay);
    } else if (name == "heartbeat-replies") {
        heartbeatReplies = parseSwitch(name, value);
    } else if (name == "out-of-service") {
        outOfService = parseSwitch(name, value);
    } else if (name == "max-connections") {
        maxConnections = parseNumber<size_t>(name, value);
    } else if (name == "exit-delay") {
        // "area:1500" adds an entry; entries are appended, never replaced, so one area may appear
        // more than once.
        auto [area, delay] = splitOnce(name, value, ':');
        exitDelays.push_back({area, parseNumber<int64_t>(name, delay)});
    } else if (name == "dns-port") {
        dnsPort = parseNumber<uint16_t>(name, value);
    } else if (name == "dns-resolver") {
        resolver = parseListenAddress(value);
    } else if (name == "dns-record") {
        auto [host, address] = splitOnce(name, value, '=');
        dnsRecords[host] = address;
    } else if (name == "tls-datagram-byte-records") {
        tlsDatagramByteRecords = parseSwitch(name, value);
    } else if (name == "tls-datagram-answer") {
        // Parsed as uint8_t, so both "5" and "0x05" are accepted and anything above 255 throws.
        tlsDatagramAnswer = parseNumber<uint8_t>(name, value);
    } else if (name == "config") {
        // Loads the file at this point, so flags before it are overridden by the file and flags
        // after it override the file; a file may itself name another config file.
        loadToml(value);
    } else {
        throw std::invalid_argument("unknown setting: " + name);
    }
}

// TOML parse errors are rethrown as std::invalid_argument carrying the path. Strings pass through
// as they are, integers become decimal text and booleans become on or off for parseSwitch; floats,
// tables and nested arrays throw. An array applies its key once per item, so two tcp entries add
// two listeners, while for a setting that replaces, the last item wins.
void RelayConfig::loadToml(const std::string& path) {
    std::shared_ptr<cpptoml::table> root;
    try {
        root = cpptoml::parse_file(path);
    } catch (const cpptoml::parse_exception& e) {
        throw std::invalid_argument(path + ": " + e.what());
    }
    auto text = [](const std::shared_ptr<cpptoml::base>& value) -> std::string {
        if (auto s = value->as<std::string>()) return s->get();
        if (auto i = value->as<int64_t>()) return std::to_string(i->get());
        if (auto b = value->as<bool>()) return b->get() ? "on" : "off";
        throw std::invalid_argument("unsupported TOML value");
    };
    for (const auto& [key, value] : *root) {
        if (value->is_array()) {
            for (const auto& item : value->as_array()->get()) apply(key, text(item));
        } else {
            apply(key, text(value));
        }
    }
}

RelayConfig RelayConfig::fromArgs(int argc, char** argv) {
    RelayConfig config;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument: " + arg);
        arg = arg.substr(2);
        auto eq = arg.find('=');
        if (eq != std::string::npos) {
            config.apply(arg.substr(0, eq), arg.substr(eq + 1));
        } else {
            if (i + 1 >= argc) throw std::invalid_argument("--" + arg + " needs a value");
            config.apply(arg, argv[++i]);
        }
    }
    // Checked only after every flag and config file is applied, so --cert and --key may come after
    // --tls or sit in the file.
    if (!config.tls.empty() && (config.certFile.empty() || config.keyFile.empty()))
        throw std::invalid_argument("tls listeners need --cert and --key");
    return config;
}

}  // namespace hxrelay
