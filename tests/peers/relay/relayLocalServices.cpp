/*
 * Maps local port numbers to answer functions. Port 0 echoes path-MTU probes, each configured echo
 * port echoes unless muted, and the DNS port answers A queries from the configured name-to-address
 * records. answer returns nothing for an unmapped port, or when a service has nothing to send.
 */
#include "tests/peers/relay/relayLocalServices.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace hxrelay {

RelayLocalServices::RelayLocalServices(const RelayConfig& config) {
    // Path-MTU probes come back with their length unchanged.
    add(0, [](std::span<const uint8_t> payload) {
        return std::vector<uint8_t>(payload.begin(), payload.end());
    });
    for (uint16_t port : config.echoPorts) {
        // config is captured by reference, so it must outlive this object, and echoMuted is read
        // on each request; the exit delays are copied now.
        add(port,
            [&config, port, delays = config.exitDelays](
                std::span<const uint8_t> payload) -> std::optional<std::vector<uint8_t>> {
                if (config.echoMuted(port)) return std::nullopt;
                return echoAnswer(delays, payload);
            });
    }
    add(config.dnsPort,
        [zone = config.dnsRecords](std::span<const uint8_t> payload) { return dnsAnswer(zone, payload); });
}

std::optional<std::vector<uint8_t>> RelayLocalServices::answer(uint16_t port,
                                                               std::span<const uint8_t> payload) const {
    auto it = m_services.find(port);
    if (it == m_services.end()) return std::nullopt;
    return it->second(payload);
}

std::vector<uint8_t> RelayLocalServices::echoAnswer(const std::vector<ExitDelay>& delays,
                                                    std::span<const uint8_t> payload) {
    std::vector<uint8_t> whole(payload.begin(), payload.end());
    // With no exit delays, or a payload that is not a JSON object with area, a string data and
    // fdelay_only, the payload comes back unchanged; bad JSON parses to a discarded value instead
    // of throwing.
    if (delays.empty()) return whole;
    const auto request = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!request.is_object() || !request.contains("area") || !request.contains("data") ||
        !request.contains("fdelay_only") || !request["data"].is_string())
        return whole;
    // The reply keeps only data and lists every exit delay; area and fdelay_only are only checked
    // for presence.
    nlohmann::json reply = {{"data", request["data"]}, {"delay", nlohmann::json::array()}};
    for (const auto& d : delays) reply["delay"].push_back({{"area", d.area}, {"delay", d.delay}});
    const std::string text = reply.dump();
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::optional<std::vector<uint8_t>> RelayLocalServices::dnsAnswer(
    const std::map<std::string, std::string>& zone, std::span<const uint8_t> query) {
    constexpr size_t kHeader = 12;
    // A query needs the 12-byte header plus at least a one-byte name, type and class, with its QR
    // bit clear, and exactly one question.
    if (query.size() < kHeader + 5 || (query[2] & 0x80) != 0) return std::nullopt;
    const uint16_t qdcount = uint16_t(query[4] << 8 | query[5]);
    if (qdcount != 1) return std::nullopt;
    std::string name;
    size_t pos = kHeader;
    // Reads the labels, lowercased, into a dotted name: "Host" and "Lan" give "host.lan". A label
    // over 63 bytes (compression pointers included), a name over 255 bytes, or a label past the
    // end rejects the query.
    while (true) {
        if (pos >= query.size()) return std::nullopt;
        const uint8_t label = query[pos++];
        if (label == 0) break;
        if (label > 63 || pos + label > query.size() || name.size() + label + 1 > 255) return std::nullopt;
        if (!name.empty()) name.push_back('.');
        for (size_t i = 0; i < label; ++i) name.push_back(char(std::tolower(query[pos + i])));
        pos += label;
    }
    if (pos + 4 > query.size()) return std::nullopt;
    const uint16_t qtype = uint16_t(query[pos] << 8 | query[pos + 1]);
    const uint16_t qclass = uint16_t(query[pos + 2] << 8 | query[pos + 3]);
    pos += 4;

    // Copies the header and question, then zeroes all four counts.
    std::vector<uint8_t> reply(query.begin(), query.begin() + long(pos));
    reply[2] = uint8_t(0x80 | (query[2] & 0x79));  // QR, opcode and RD kept
    reply[3] = 0x80;                               // RA
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    auto it = zone.find(name);
    in_addr address{};
    // An unknown name, or a record that is not an IPv4 address, gets NXDOMAIN with no records.
    if (it == zone.end() || inet_pton(AF_INET, it->second.c_str(), &address) != 1) {
        reply[3] |= 3;  // NXDOMAIN
        return reply;
    }
    // A known name asked for anything but class IN, type A gets no answer records and no error.
    if (qtype != 1 || qclass != 1) return reply;
    // Sets one answer and appends a record that ends with the four address bytes in network order.
    reply[7] = 1;
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&address.s_addr);
    reply.insert(reply.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a[0], a[1], a[2], a[3]});
    return reply;
}

}  // namespace hxrelay
