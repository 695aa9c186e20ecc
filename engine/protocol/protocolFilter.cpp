/*
 * Keeps, per game id, a map from IP protocol number to an ordered list of rulers built from the
 * divert.protocol object of the game's configuration, plus one set of payload rulers with their
 * actions shared by all games. Both are immutable snapshots behind shared_ptr: writers build a new
 * one and swap it in under the unique lock, readers copy the pointer under a shared lock and use
 * it unlocked, so a swap never disturbs a lookup in progress. Only delayCamouflage rulers are
 * built per game, and only with an io_context.
 */
#include "engine/protocol/protocolFilter.h"

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <utility>

#include "engine/common/json_util.h"
#include "engine/protocol/delayCamouflageRuler.h"
#include "engine/log/nuvixLog.h"
#include "engine/protocol/btRuler.h"

namespace hxproxy {

namespace {

constexpr const char* kBtName = "BT";
constexpr const char* kCamouflageName = "delayCamouflage";

// Member names map to IP protocol numbers; any other name skips its member.
bool protocolNumber(const rapidjson::Value& name, uint8_t& number) {
    if (json::stringEquals(&name, "tcp")) {
        number = 6;
    } else if (json::stringEquals(&name, "udp")) {
        number = 17;
    } else if (json::stringEquals(&name, "icmp")) {
        number = 1;
    } else {
        return false;
    }
    return true;
}

ProtocolFilter::RulerPtr createRuler(const rapidjson::Value& name,
                                     const boost::shared_ptr<boost::asio::io_context>& io) {
    // Any other ruler name, or a missing io_context, yields no ruler and the entry is skipped.
    if (json::stringEquals(&name, kCamouflageName) && io) return std::make_shared<DelayCamouflageRuler>(io);
    return nullptr;
}

ProtocolFilter::ProtocolMap buildProtocolMap(const rapidjson::Value& protocol,
                                             const boost::shared_ptr<boost::asio::io_context>& io) {
    ProtocolFilter::ProtocolMap map;
    for (auto member = protocol.MemberBegin(); member != protocol.MemberEnd(); ++member) {
        uint8_t number = 0;
        if (!protocolNumber(member->name, number) || !member->value.IsArray()) continue;
        for (const auto& entry : member->value.GetArray()) {
            const rapidjson::Value* name = json::member(entry, "rulerName");
            const rapidjson::Value* rulers = json::array(entry, "rulers");
            if (!name || !name->IsString() || !rulers) continue;
            ProtocolFilter::RulerPtr ruler = createRuler(*name, io);
            if (!ruler) continue;
            ruler->initial(*rulers);
            // List order follows the configuration and is the order askInOrder asks in.
            map[number].push_back(std::move(ruler));
        }
    }
    return map;
}

}  // namespace

void ProtocolFilter::initial(uint32_t gameId, const std::string& config,
                             boost::shared_ptr<boost::asio::io_context> io) {
    HXLOG_DEBUG("protocol filter initial the config, game id:%d", gameId);
    rapidjson::Document doc;
    const rapidjson::Value* protocol = nullptr;
    if (json::parse(doc, config)) protocol = json::object(json::object(&doc, "divert"), "protocol");
    // When the configuration fails to parse or has no divert.protocol object, the game keeps its
    // previous rulers.
    if (protocol) {
        // Rulers are built before the lock: their own set-up may be long.
        auto rulers = std::make_shared<const ProtocolMap>(buildProtocolMap(*protocol, io));
        std::unique_lock lock(m_mutex);
        m_gameRulers[gameId] = std::move(rulers);
    }
    installPayloadRulers(protocol);
}

void ProtocolFilter::installPayloadRulers(const rapidjson::Value* protocol) {
    const rapidjson::Value* bt = json::object(protocol, kBtName);
    const rapidjson::Value* enable = json::member(bt, "enable");
    const bool disabled = enable && enable->IsBool() && !enable->GetBool();
    std::string outTag;
    const bool retag = bt && !disabled && json::getString(bt, "outTag", outTag);

    // One critical section, so that no reader sees the default action of a
    // ruler that this configuration disables or re-tags.
    std::unique_lock lock(m_mutex);
    // Copy on write: readers still holding the old set keep using it.
    auto rulers = std::make_shared<PayloadRulers>(*m_payloadRulers);
    if (!rulers->count(kBtName)) rulers->emplace(kBtName, std::make_shared<BTRuler>());
    // emplace does not overwrite, so "local" is set only when BT has no action yet; an outTag set
    // by an earlier configuration stays unless this one disables BT or names a new tag.
    m_actions.emplace(kBtName, "local");
    if (disabled) {
        rulers->erase(kBtName);
        m_actions.erase(kBtName);
    } else if (retag) {
        m_actions[kBtName] = std::move(outTag);
    }
    m_payloadRulers = std::move(rulers);
}

std::string ProtocolFilter::match(const BufferPtr& payload, uint32_t protocol) {
    if (!payload || payload->empty()) return {};
    PayloadRulersPtr rulers;
    {
        std::shared_lock lock(m_mutex);
        rulers = m_payloadRulers;
    }
    // The first ruler whose match returns true names the result; an empty string means none did.
    for (const auto& [name, ruler] : *rulers) {
        if (ruler->match(payload, protocol)) return name;
    }
    return {};
}

std::string ProtocolFilter::getAction(const std::string& name) {
    std::shared_lock lock(m_mutex);
    auto it = m_actions.find(name);
    return it == m_actions.end() ? std::string() : it->second;
}

ProtocolFilter::ProtocolMapPtr ProtocolFilter::gameRulers(uint32_t gameId) const {
    std::shared_lock lock(m_mutex);
    auto it = m_gameRulers.find(gameId);
    return it == m_gameRulers.end() ? nullptr : it->second;
}

template <typename Ask>
bool ProtocolFilter::askInOrder(uint32_t gameId, uint8_t protocol, Ask ask) {
    ProtocolMapPtr rulers = gameRulers(gameId);
    if (!rulers) return false;
    auto list = rulers->find(protocol);
    if (list == rulers->end()) return false;
    for (const auto& ruler : list->second) {
        // A match stops the search only when the ruler does not ask to continue; a match that
        // continues and is followed by no stopping match returns false.
        if (ask(*ruler) && !ruler->continueAfterMatch()) return true;
    }
    HXLOG_DEBUG("without matching any protocol rulers.");
    return false;
}

bool ProtocolFilter::matchPacket(uint32_t gameId, uint8_t protocol, uint32_t address, uint32_t& value) {
    // Zeroed first so a miss reports 0; a later matching ruler overwrites an earlier value.
    value = 0;
    return askInOrder(gameId, protocol, [&](ProtocolRuler& ruler) {
        uint32_t found = 0;
        if (!ruler.matchAddress(address, found)) return false;
        value = found;
        return true;
    });
}

bool ProtocolFilter::matchBuffer(uint32_t gameId, const BufferPtr& packet) {
    // Ten bytes are enough to read the version nibble and the protocol byte at offset 9, which
    // picks the list, e.g. 1 for ICMP.
    if (!packet || packet->size() < 10) return false;
    const uint8_t* ip = packet->c_data();
    if ((ip[0] >> 4) != 4) return false;
    return askInOrder(gameId, ip[9], [&](ProtocolRuler& ruler) { return ruler.matchBuffer(packet); });
}

void ProtocolFilter::removeGame(uint32_t gameId) {
    std::unique_lock lock(m_mutex);
    // Callers holding a snapshot keep its rulers alive after the erase.
    m_gameRulers.erase(gameId);
}

std::shared_ptr<DelayCamouflageRuler> ProtocolFilter::camouflageRuler(uint32_t gameId) const {
    ProtocolMapPtr rulers = gameRulers(gameId);
    if (!rulers) return nullptr;
    for (const auto& [protocol, list] : *rulers) {
        for (const auto& ruler : list) {
            // The name test is cheap and comes before the dynamic cast; the first camouflage ruler
            // found is returned.
            if (ruler->getName() != kCamouflageName) continue;
            if (auto camouflage = std::dynamic_pointer_cast<DelayCamouflageRuler>(ruler)) return camouflage;
        }
    }
    return nullptr;
}

DelayPair ProtocolFilter::getDomainDelay(uint32_t gameId, const std::string& domain) {
    auto ruler = camouflageRuler(gameId);
    return ruler ? ruler->getDomainDelay(domain) : DelayPair{};
}

void ProtocolFilter::addIpDelay(uint32_t gameId, const std::string& address, DelayPair delay) {
    if (auto ruler = camouflageRuler(gameId)) ruler->addIpDelay(address, delay);
}

void ProtocolFilter::setDelayCamouflage(uint32_t gameId, const std::string& operations) {
    rapidjson::Document doc;
    const rapidjson::Value* list = json::parse(doc, operations) ? json::array(&doc, "operations") : nullptr;
    if (!list || list->Empty()) {
        HXLOG_ERROR("set delay camouflage parameter illegal %s", operations.c_str());
        return;
    }
    bool isOpen = true;
    for (const auto& operation : list->GetArray()) {
        // Only operations typed setDelayCamouflage are read; isOpen starts true and the value left
        // after the loop is applied once.
        if (!json::stringEquals(json::member(operation, "type"), "setDelayCamouflage")) continue;
        json::getBool(json::object(operation, "value"), "isOpen", isOpen);
    }
    if (auto ruler = camouflageRuler(gameId)) ruler->setIsOpen(isOpen);
}

void ProtocolFilter::setRulersCallback(const ProtocolRuler::PacketCallback& callback) {
    std::vector<RulerPtr> everyRuler;
    {
        // Rulers are gathered under the shared lock and called after it is released, since
        // setCallback takes each ruler's own mutex. Only games present now receive the callback.
        std::shared_lock lock(m_mutex);
        for (const auto& [gameId, rulers] : m_gameRulers) {
            for (const auto& [protocol, list] : *rulers)
                everyRuler.insert(everyRuler.end(), list.begin(), list.end());
        }
    }
    for (const auto& ruler : everyRuler) {
        if (ruler->getName() == kCamouflageName) ruler->setCallback(callback);
    }
}

void ProtocolFilter::clear() {
    std::unique_lock lock(m_mutex);
    m_gameRulers.clear();
    // An empty payload set, not a null one, so match keeps iterating safely; BT returns only with
    // the next initial.
    m_payloadRulers = std::make_shared<const PayloadRulers>();
    m_actions.clear();
}

}  // namespace hxproxy
