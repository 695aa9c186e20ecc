// Fixture of the local-output suites: a session per flow with a recording
// input, the loop run on the test thread until a condition holds (bounded),
// and the client settings the outputs read put back after each test.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/session/localTcp.h"
#include "engine/session/localUdp.h"
#include "platform/netif/netif.h"
#include "tests/support/ioPump.h"
#include "tests/unit/engine/session/sessionTestSupport.h"

namespace hxtest {

// Records what the session delivers; hands stream buffers back only when
// the test says so (autoAck), as a local program's window would.
class RecordingInput : public FakeInput {
public:
    using FakeInput::FakeInput;

    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override {
        buffers.push_back(buffer);
        bytes += buffer->size();
        data.append(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
        peers.push_back(peer ? std::make_shared<hxproxy::sockaddr_union>(*peer) : nullptr);
        const size_t n = buffer->size();
        if (autoAck) {
            if (auto session = lockSession()) session->notifyInputSent(n, buffer);
        }
        return n;
    }

    bool autoAck = false;
    size_t bytes = 0;
    std::string data;
    std::vector<hxproxy::BufferPtr> buffers;
    std::vector<std::shared_ptr<hxproxy::sockaddr_union>> peers;
};

// "address:port" of a delivered peer.
inline std::string peerText(const hxproxy::sockaddr_union& peer) {
    char text[64] = {};
    if (peer.sa.sa_family == hxproxy::kBsdAfInet) {
        snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", peer.in.sin_addr[0], peer.in.sin_addr[1],
                 peer.in.sin_addr[2], peer.in.sin_addr[3], ntohs(peer.in.sin_port));
        return text;
    }
    if (peer.sa.sa_family == hxproxy::kBsdAfInet6) {
        const auto address = boost::asio::ip::make_address_v6([&] {
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), peer.in6.sin6_addr, 16);
            return bytes;
        }());
        return "[" + address.to_string() + "]:" + std::to_string(ntohs(peer.in6.sin6_port));
    }
    return "?";
}

class LocalOutputFixture : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        auto* settings = hxproxy::ClientConfigure::instance();
        m_savedAddress = settings->m_localAddress;
        settings->m_localAddress.clear();
        hxplatform::netif::setUplinkInterface("");
    }
    void TearDown() override {
        hxproxy::ClientConfigure::instance()->m_localAddress = m_savedAddress;
        hxplatform::netif::setUplinkInterface("");
        SessionFixture::TearDown();
    }

    // Runs the loop on this thread until `done` holds or `limit` passed.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return hxtest::runIoUntil(*m_io, done, limit);
    }


    template <typename Output>
    struct Wired {
        std::shared_ptr<RecordingInput> input;
        std::shared_ptr<Output> output;
        std::shared_ptr<hxproxy::Session> session;
    };

    // As the local control session does: create, wire to a session, connect.
    Wired<hxproxy::LocalTcp> tcpFlow(const hxproxy::EndPointAdapter& remote) {
        Wired<hxproxy::LocalTcp> flow;
        flow.input = std::make_shared<RecordingInput>("local");
        flow.output = std::make_shared<hxproxy::LocalTcp>(remote);
        flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.output);
        flow.input->setSession(flow.session);
        flow.output->setSession(flow.session);
        flow.output->connect(*m_io, remote);
        return flow;
    }

    Wired<hxproxy::LocalUdp> udpFlow(const hxproxy::EndPointAdapter& remote,
                                     const std::string& dnsServer = "") {
        Wired<hxproxy::LocalUdp> flow;
        flow.input = std::make_shared<RecordingInput>("local");
        flow.output = std::make_shared<hxproxy::LocalUdp>(remote);
        flow.session = std::make_shared<hxproxy::Session>(m_io, flow.input, flow.output);
        flow.input->setSession(flow.session);
        flow.output->setSession(flow.session);
        flow.output->init(*m_io, remote, dnsServer);
        return flow;
    }

    // A game whose start document carries acceleration mode `mode`.
    static void configureGameMode(uint32_t gameId, uint32_t mode) {
        const std::string document =
            R"({"gameinfo":{"game_id":)" + std::to_string(gameId) + R"(},"client":{"mode":)" +
            std::to_string(mode) +
            R"(,"serverid":17,"select_zone_flag":"1"},)"
            R"("server":{"address":"192.0.2.20","port":443},"process_list":["game.exe"],)"
            R"("divert":{"confVersion":"v3","apiVersion":"2",)"
            R"("dns":{"servers":[{"outTag":"tunnel","domains":["example.com"]}],"defaultOutTag":"local"},)"
            R"("routing":{"defaultOutTag":"tunnel","rules":[]}}})";
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parseMultiProcessConfig(document));
    }

    std::string m_savedAddress;
};

}  // namespace hxtest
