// Chunked streams and datagrams from a fuzzed local peer through the RPC
// manager's real loopback sockets: headers cut anywhere, unknown actions,
// bind requests of any length (the first one naming the stream's own source,
// so the bind path runs too), payload behind the header, abrupt ends. The
// game sniffs first payloads (proxy-mode DNS on): HTTP heads and ClientHellos
// in chunks, hosts resolved through a tunnel that answers every query twice,
// the detection and resolution time-outs run in manual time.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcManager.h"
#include "tests/support/startDocument.h"
#include "tests/unit/session/fakeTransports.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

class DrainingOutput : public hxtest::FakeOutput {
public:
    DrainingOutput(const hxproxy::EndPointAdapter& remote, boost::shared_ptr<asio::io_context> io)
        : FakeOutput(remote, -1), m_io(std::move(io)) {}
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        const size_t taken = buffer->size() / 2 + 1;
        std::weak_ptr<hxproxy::Session> weak = m_session;
        asio::post(*m_io, [weak, taken] {
            if (auto session = weak.lock()) session->notifyOutputSent(taken, {});
        });
        return std::min(taken, buffer->size());
    }

private:
    boost::shared_ptr<asio::io_context> m_io;
};

// Answers each query twice with one A record (127.0.0.x), as a tunnel to a
// resolver that repeats itself would.
class AnsweringDns : public hxtest::FakeOutput {
public:
    AnsweringDns(const hxproxy::EndPointAdapter& remote, boost::shared_ptr<asio::io_context> io)
        : FakeOutput(remote, -1), m_io(std::move(io)) {}
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        std::string reply(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
        if (reply.size() < 12) return buffer->size();
        reply[2] = '\x81';
        reply[3] = '\x80';
        reply[7] = 1;
        reply += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00", 15);
        reply += static_cast<char>(1 + reply.size() % 200);
        std::weak_ptr<hxproxy::Session> weak = m_session;
        const std::string key = getOutputKey();
        for (int i = 0; i < 2; ++i) {
            asio::post(*m_io, [weak, reply, key] {
                if (auto session = weak.lock()) session->sendToInput(hxtest::bytesBuffer(reply), {}, key);
            });
        }
        return buffer->size();
    }

private:
    boost::shared_ptr<asio::io_context> m_io;
};

class Hub : public hxproxy::IntermediaryBase {
public:
    explicit Hub(boost::shared_ptr<asio::io_context> io) : m_io(std::move(io)) {}
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr&, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        if (endpoint.getProtocol() == hxproxy::EndPointAdapter::kProtocolUdp && endpoint.getPort() == 53)
            return std::make_shared<AnsweringDns>(endpoint, m_io);
        return std::make_shared<DrainingOutput>(endpoint, m_io);
    }

private:
    boost::shared_ptr<asio::io_context> m_io;
};

struct World {
    World() : io(boost::make_shared<asio::io_context>()) {
        hxtest::StartDocument document;
        document.mode = 13;
        document.gameConfig = R"({"enableProxyModeDNS": true})";
        hxproxy::AsioClock::setManual(true);
        hxproxy::ConfigManagerAgg::instance()->parse(document.text());
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_gameId = document.gameId;
        settings->m_rpcAddress = "127.0.0.1";
        settings->m_rpcPort = 0;
        settings->m_localDnsServers = {"127.0.0.53"};
        manager = std::make_shared<hxproxy::RpcManager>(io, document.gameId);
        manager->setIntermediary(std::make_shared<Hub>(io));
        manager->initial(document.gameId);
        tcpTarget = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), manager->tcpPort());
        udpTarget = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), manager->udpPort());
    }
    void poll() {
        io->restart();
        io->run_for(std::chrono::milliseconds(1));
    }

    boost::shared_ptr<asio::io_context> io;
    asio::io_context client;
    std::shared_ptr<hxproxy::RpcManager> manager;
    tcp::endpoint tcpTarget;
    udp::endpoint udpTarget;
};

World& world() {
    static World* w = new World;
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    if (size < 2 || w.manager->tcpPort() == 0) return 0;
    const size_t split = data[0] % (size - 1) + 1;
    const uint8_t* stream = data + 1;
    const size_t streamSize = split - 1;
    const uint8_t* datagrams = data + split;
    size_t datagramBytes = size - split;

    tcp::socket socket(w.client);
    boost::system::error_code error;
    socket.open(tcp::v4(), error);
    socket.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), error);
    if (error) return 0;
    const tcp::endpoint source = socket.local_endpoint(error);

    udp::socket peer(w.client, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    bool first = true;
    while (datagramBytes != 0) {
        const size_t length = std::min<size_t>(datagrams[0], datagramBytes - 1);
        std::vector<uint8_t> datagram(datagrams + 1, datagrams + 1 + length);
        if (first && datagram.size() >= hxproxy::RpcBindRequest::kMinSize &&
            hxproxy::readLe32(datagram.data() + 1) == hxproxy::RpcHeader::kBind) {
            datagram[16] = static_cast<uint8_t>(source.port() >> 8);
            datagram[17] = static_cast<uint8_t>(source.port());
            const uint32_t address = source.address().to_v4().to_uint();
            for (int i = 0; i < 4; ++i) datagram[20 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
        }
        first = false;
        peer.send_to(asio::buffer(datagram), w.udpTarget, 0, error);
        w.poll();
        datagrams += length + 1;
        datagramBytes -= length + 1;
    }

    socket.connect(w.tcpTarget, error);
    if (!error) {
        socket.non_blocking(true);
        size_t at = 0;
        size_t chunk = 1;
        while (at < streamSize) {
            const size_t n = std::min(chunk, streamSize - at);
            socket.write_some(asio::buffer(stream + at, n), error);
            at += n;
            chunk = chunk * 3 % 61 + 1;
            w.poll();
        }
    }
    socket.close(error);
    for (int i = 0; i < 5; ++i) w.poll();
    // The silent connections' detection, then the resolutions' time-out.
    for (int64_t ticks : {1100, 6000}) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        for (int i = 0; i < 3; ++i) w.poll();
    }
    w.manager->onAgingTick();
    return 0;
}
