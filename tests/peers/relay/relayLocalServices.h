// Services a relay answers itself for flows addressed to 127.0.0.1, keyed by
// destination port: the path-MTU echo on port 0, the echo services and the
// DNS masquerade port with a static zone. The data sides (tunnels) look a
// flow's port up here; a new service is one more add().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/peers/relay/relayConfig.h"

namespace hxrelay {

class RelayLocalServices {
public:
    using Service = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> payload)>;

    // The standard table for a relay with this configuration.
    explicit RelayLocalServices(const RelayConfig& config);

    void add(uint16_t port, Service service) { m_services[port] = std::move(service); }
    bool has(uint16_t port) const { return m_services.count(port) != 0; }
    // nullopt: no such service, or nothing to answer.
    std::optional<std::vector<uint8_t>> answer(uint16_t port, std::span<const uint8_t> payload) const;

    // The echo services' answer: an exit-delay query gets the configured
    // delays, anything else comes back whole.
    static std::vector<uint8_t> echoAnswer(const std::vector<ExitDelay>& delays,
                                           std::span<const uint8_t> payload);
    // A DNS answer from a static zone (A records); nullopt for a query that
    // cannot be parsed.
    static std::optional<std::vector<uint8_t>> dnsAnswer(const std::map<std::string, std::string>& zone,
                                                         std::span<const uint8_t> query);

private:
    std::map<uint16_t, Service> m_services;
};

}  // namespace hxrelay
