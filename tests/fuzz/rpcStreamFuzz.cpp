// Chunked streams from a fuzzed local peer into the RPC manager, read from
// memory as the connection's socket reads would hand them on, and datagrams
// (handed on in memory as the UDP socket's read does, the first through the
// socket): headers cut anywhere, unknown actions, bind requests of any
// length (the first one naming the stream's own source, so the bind path
// runs too), payload behind the header, abrupt ends. The game sniffs first
// payloads (proxy-mode DNS on): HTTP heads and ClientHellos in chunks, hosts
// resolved through a tunnel that answers every query twice, the detection
// and resolution time-outs run in manual time.
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcManager.h"
#include "engine/rpc/rpcUdpProxy.h"
#include "tests/fuzz/pollLoop.h"
#include "tests/fuzz/rpcInput.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/session/fakeTransports.h"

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
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        if (endpoint.getProtocol() == hxproxy::EndPointAdapter::kProtocolUdp && endpoint.getPort() == 53)
            return std::make_shared<AnsweringDns>(endpoint, m_io);
        return std::make_shared<DrainingOutput>(endpoint, m_io);
    }

private:
    boost::shared_ptr<asio::io_context> m_io;
};

// What the peer wrote to one connection, as its socket holds it: each read
// takes what waits, up to the buffer's room, and ends with the stream once
// all was read. A read that waits for more is aborted at the input's end,
// as closing the socket would.
class FedStream {
public:
    explicit FedStream(asio::io_context& io) : m_io(io) {}

    void read(const hxproxy::BufferPtr& buffer, hxproxy::RpcTcp::ReadHandler done) {
        m_buffer = buffer;
        m_done = std::move(done);
        serve();
    }
    void write(const uint8_t* data, size_t size) {
        m_bytes.insert(m_bytes.end(), data, data + size);
        serve();
    }
    void end() {
        m_ended = true;
        serve();
    }
    void abort() { complete(asio::error::operation_aborted, 0); }

private:
    void serve() {
        if (!m_done || (m_at == m_bytes.size() && !m_ended)) return;
        const size_t n = std::min<size_t>(m_bytes.size() - m_at, m_buffer->max_size());
        if (n != 0) std::memcpy(m_buffer->data(), m_bytes.data() + m_at, n);
        m_at += n;
        complete(n != 0 ? boost::system::error_code() : asio::error::eof, n);
    }
    void complete(const boost::system::error_code& error, size_t n) {
        if (!m_done) return;
        m_buffer.reset();
        asio::post(m_io, [done = std::move(m_done), error, n] { done(error, n); });
        m_done = nullptr;
    }

    asio::io_context& m_io;
    std::vector<uint8_t> m_bytes;
    size_t m_at = 0;
    bool m_ended = false;
    hxproxy::BufferPtr m_buffer;
    hxproxy::RpcTcp::ReadHandler m_done;
};

// A loopback connection made once, whose accepted end stands for each
// connection a peer opens from its client end: the manager gets a duplicate
// of it, so that it sees that peer, and reads from memory.
struct Peer {
    explicit Peer(asio::io_context& io) : client(io), accepted(io) {}
    tcp::socket client;
    tcp::socket accepted;
};

// Made once: the loop, the settings, the outputs' hub, the datagram and
// stream peers and the manager with its listener. Each input starts from the
// manager's flows reset, so that no input sees what another left behind.
struct World {
    World() : io(boost::make_shared<asio::io_context>()), hub(std::make_shared<Hub>(io)) {
        hxtest::StartDocument document;
        document.mode = 13;
        document.gameConfig = R"({"enableProxyModeDNS": true})";
        gameId = document.gameId;
        hxproxy::AsioClock::setManual(true);
        hxproxy::ConfigManagerAgg::instance()->parse(document.text());
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_gameId = document.gameId;
        settings->m_rpcAddress = "127.0.0.1";
        settings->m_rpcPort = 0;
        settings->m_localDnsServers = {"127.0.0.53"};
        peer.open(udp::v4());
        peer.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        peer.non_blocking(true);
        peerEndpoint = peer.local_endpoint();
        tcp::acceptor listener(client, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        for (Peer& tcpPeer : tcpPeers) {
            tcpPeer.client.connect(listener.local_endpoint());
            tcpPeer.client.non_blocking(true);
            listener.accept(tcpPeer.accepted);
        }
        manager = std::make_shared<hxproxy::RpcManager>(io, gameId);
        manager->setIntermediary(hub);
        manager->initial(gameId);
    }
    // The bind answers, and what reached the stream peers.
    void drain() {
        boost::system::error_code error;
        while (!error) peer.receive(asio::buffer(scratch), 0, error);
        for (Peer& tcpPeer : tcpPeers) {
            error.clear();
            while (!error) tcpPeer.client.read_some(asio::buffer(scratch), error);
        }
    }
    // Reads still waiting on this input's streams end as on a closed socket.
    void abortStreams() {
        for (const std::shared_ptr<FedStream>& stream : streams) stream->abort();
        streams.clear();
        hxfuzz::settle(*io);
    }

    boost::shared_ptr<asio::io_context> io;
    std::shared_ptr<Hub> hub;
    uint32_t gameId = 0;
    asio::io_context client;
    udp::socket peer{client};
    udp::endpoint peerEndpoint;
    // The first play's peer, then the second's.
    std::array<Peer, 2> tcpPeers{Peer(client), Peer(client)};
    std::vector<std::shared_ptr<FedStream>> streams;
    std::shared_ptr<hxproxy::RpcManager> manager;
    char scratch[70000];
};

World& world() {
    static World* w = new World;
    return *w;
}

// Datagrams ahead of the stream: room for a bind request and what a peer
// may send before it; longer sequences are fuzz_rpcDatagram's.
constexpr int kMaxDatagrams = 8;

bool isBindRequest(const std::vector<uint8_t>& datagram) {
    return datagram.size() >= hxproxy::RpcBindRequest::kMinSize &&
           hxproxy::readLe32(datagram.data() + 1) == hxproxy::RpcHeader::kBind;
}

// The bind request names the connection that follows it.
void nameSource(std::vector<uint8_t>& request, const tcp::endpoint& source) {
    request[16] = static_cast<uint8_t>(source.port() >> 8);
    request[17] = static_cast<uint8_t>(source.port());
    const uint32_t address = source.address().to_v4().to_uint();
    for (int i = 0; i < 4; ++i) request[20 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
}

// One input: its datagrams, then its stream over a connection of its own.
class Input {
public:
    Input(const uint8_t* data, size_t size) {
        const size_t split = data[0] % (size - 1) + 1;
        m_stream = data + 1;
        m_streamSize = split - 1;
        const uint8_t* at = data + split;
        size_t left = size - split;
        while (left != 0 && m_datagrams.size() < kMaxDatagrams) {
            const size_t length = std::min<size_t>(at[0], left - 1);
            m_datagrams.emplace_back(at + 1, at + 1 + length);
            at += length + 1;
            left -= length + 1;
        }
    }

    // The datagrams (the first through the socket, so that its read loop is
    // reached too; a bind request naming this connection), then the stream.
    // Played again, only the bind request goes ahead of the stream.
    void play(World& w, hxproxy::RpcManager& manager, bool again) {
        Peer& peer = w.tcpPeers[again ? 1 : 0];
        boost::system::error_code error;
        const tcp::endpoint source = peer.client.local_endpoint(error);
        if (error) return;
        for (size_t i = 0; i < m_datagrams.size(); ++i) {
            std::vector<uint8_t> datagram = m_datagrams[i];
            const bool bind = i == 0 && isBindRequest(datagram);
            if (bind) nameSource(datagram, source);
            // Again, only the bind request: the new connection needs its own.
            if (again && !bind) break;
            hxfuzz::sendRpcDatagram(manager, *w.io, w.peer, w.peerEndpoint, datagram.data(), datagram.size(),
                                    i == 0 && !again);
        }
        streamOver(w, manager, peer);
    }

private:
    // The connection is accepted, then finds every chunk as a read of its
    // own when it reads at once, or those that waited together.
    void streamOver(World& w, hxproxy::RpcManager& manager, Peer& peer) const {
        auto stream = std::make_shared<FedStream>(*w.io);
        w.streams.push_back(stream);
        manager.setTcpReadSource(
            [stream](const hxproxy::BufferPtr& buffer, hxproxy::RpcTcp::ReadHandler done) {
                stream->read(buffer, std::move(done));
            });
        auto socket = std::make_shared<tcp::socket>(*w.io);
        boost::system::error_code error;
        const int handle = ::dup(peer.accepted.native_handle());
        if (handle < 0) return;
        socket->assign(tcp::v4(), handle, error);
        if (error) {
            ::close(handle);
            return;
        }
        manager.acceptConnection(socket);
        hxfuzz::settle(*w.io);
        size_t chunk = 1;
        for (size_t at = 0; at < m_streamSize; chunk = chunk * 3 % 61 + 1) {
            const size_t n = std::min(chunk, m_streamSize - at);
            stream->write(m_stream + at, n);
            at += n;
            hxfuzz::settle(*w.io);
        }
        stream->end();
        hxfuzz::settle(*w.io);
    }

    const uint8_t* m_stream = nullptr;
    size_t m_streamSize = 0;
    std::vector<std::vector<uint8_t>> m_datagrams;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    if (size < 2) return 0;
    hxproxy::RpcManager* manager = w.manager.get();
    if (manager->tcpPort() != 0 && manager->udpPort() != 0) {
        Input input(data, size);
        input.play(w, *manager, false);
        // The silent connections' detection, then the resolutions' time-out.
        for (int64_t ticks : {1100, 6000}) hxfuzz::advanceClock(*w.io, hxproxy::TimeType(ticks));
        // A host the flow had resolved is remembered: a second connection
        // with the same stream finds it so.
        if (manager->hostIpCount() != 0) {
            input.play(w, *manager, true);
            hxfuzz::advanceClock(*w.io, hxproxy::TimeType(1100));
        }
    }
    // Connections that never got a flow and relays whose peer fell silent age
    // out; then the flows are ended for the next input.
    hxfuzz::passQuietTicks(*manager, *w.io, hxproxy::RpcUdpProxy::kIdleTicks + 1);
    manager->resetFlows();
    hxfuzz::settle(*w.io);
    w.abortStreams();
    w.drain();
    return 0;
}
