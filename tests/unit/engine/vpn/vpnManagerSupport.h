// What the VPN control manager's tests stand it between: a delegator and an
// intermediary that record what they are told, the engine's loop pumped on
// the test's thread, and the start document's records.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/buffer.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/messagePost.h"
#include "engine/log/nuvixLog.h"
#include "tests/support/ioPump.h"
#include "tests/support/startDocument.h"

namespace hxtest::vpn {

struct RecordedEvent {
    uint32_t code;
    std::string name;
    int32_t gameId;
};

class RecordingDelegator : public hxproxy::clientSessionDelegator {
public:
    void onSessionConnected(uint32_t mode, uint32_t gameId) override { connected.push_back({mode, gameId}); }
    void onSessionClosed() override {}
    void uploadEvent(uint32_t code, const std::string& name, int32_t gameId, const std::string&,
                     const std::string&) override {
        events.push_back({code, name, gameId});
    }
    void uploadMessage(uint32_t code, const std::string& name, const std::string& text) override {
        messages.push_back({code, name, text});
    }
    size_t countEvents(const std::string& name) const {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
    }

    std::vector<std::pair<uint32_t, uint32_t>> connected;
    std::vector<RecordedEvent> events;
    struct Message {
        uint32_t code;
        std::string name, text;
    };
    std::vector<Message> messages;
};

// Packets the manager writes towards the tun; a handler may take them on.
class RecordingIntermediary : public hxproxy::IntermediaryBase {
public:
    void onTunMessage(hxproxy::TunMessageType type, hxproxy::BufferPtr buffer, uint32_t gameId) override {
        if (onPacket) {
            onPacket(type, buffer, gameId);
            return;
        }
        packets.push_back({type, std::move(buffer), gameId});
    }
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        return nullptr;
    }
    struct Packet {
        hxproxy::TunMessageType type;
        hxproxy::BufferPtr buffer;
        uint32_t gameId;
    };
    std::vector<Packet> packets;
    std::function<void(hxproxy::TunMessageType, hxproxy::BufferPtr&, uint32_t)> onPacket;
};

// Engine log lines at debug level while alive.
class LogLines {
public:
    LogLines() {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->init([this](const std::string& line) { m_lines.push_back(line); });
        log->setLevel(1);
    }
    ~LogLines() { hxproxy::Singleton<hxproxy::NuvixLog>::instance()->shutdown(); }
    size_t count(const std::string& text) const {
        return std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    bool contains(const std::string& text) const { return count(text) > 0; }

private:
    std::vector<std::string> m_lines;
};

// The start document with its account; the game id is 7.
inline void loadStartDocument() {
    hxtest::StartDocument doc;
    ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(doc.text()));
}

inline std::shared_ptr<hxproxy::AreaNodeVO> node(const std::string& address,
                                                 const hxproxy::NodeVO::PortSet& ports) {
    return std::make_shared<hxproxy::AreaNodeVO>(std::make_shared<hxproxy::NodeVO>(address, ports), "hk");
}

// Runs the loop on this thread until `done` or `limit` of real time.
inline bool pumpUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return hxtest::runIoUntil(io, done, limit);
}

inline void pumpFor(boost::asio::io_context& io, std::chrono::milliseconds span) { hxtest::runIoFor(io, span); }


}  // namespace hxtest::vpn
