#pragma once

// One game flow mirrored to the local damage meter: its session hands over
// every packet of the flow, in both directions, and the flow writes a copy of
// it, in order, to one TCP connection towards the meter's endpoint.
//
// Threads: the session's thread calls initial, sendMsg and deinitial; the
// module's loop thread owns the socket, the timer and the write queue. The
// two sides meet only in atomics. The mirror is lossy: packets are dropped
// while not connected and while the write queue is full, so a slow or absent
// meter never slows the game.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/buffer.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace hxproxy {

class AsioTimer;

// Shared by a module and its flows: once the module's loop is gone (cleaned,
// or ended by an exception) no flow posts to it any more.
class StarResonanceLoopState {
public:
    bool isRunning() const { return m_running.load(); }
    // Refuses new posts, then waits for those under way to be queued.
    void stop();

    // Held around a post: the loop cannot be torn down in between.
    class Post {
    public:
        explicit Post(StarResonanceLoopState* state);
        ~Post();
        Post(const Post&) = delete;
        Post& operator=(const Post&) = delete;
        explicit operator bool() const { return m_allowed; }

    private:
        StarResonanceLoopState* m_state;
        bool m_allowed;
    };

private:
    std::atomic<bool> m_running{true};
    std::atomic<uint32_t> m_posting{0};
};

class StarResonanceFlowVO : public std::enable_shared_from_this<StarResonanceFlowVO> {
public:
    // Packets posted or queued and not yet written, at most.
    static constexpr size_t kMaxQueuedBytes = 1u << 20;
    // Ticks of the engine clock (1/1024 s) between connect attempts.
    static constexpr int64_t kReconnectTicks = 3072;

    enum class State : uint8_t { kUnbound, kConnecting, kConnected, kClosed };

    StarResonanceFlowVO();
    ~StarResonanceFlowVO();
    StarResonanceFlowVO(const StarResonanceFlowVO&) = delete;
    StarResonanceFlowVO& operator=(const StarResonanceFlowVO&) = delete;

    // Binds the flow to the module's loop, once, and posts the first connect.
    // False without a loop, when already bound, or when `server` is no IP
    // address literal.
    bool initial(const std::string& server, uint16_t port, std::shared_ptr<boost::asio::io_context> io,
                 std::shared_ptr<StarResonanceLoopState> loop = {});
    // On the module's thread: one connect attempt, also every reconnect.
    void connectToLocalServer(std::string server, uint16_t port);
    // On the session's thread: copies the packet and posts the copy, in
    // order; dropped unless connected and below the queue bound.
    void sendMsg(const BufferPtr& buffer);
    // The same in two steps around a send that may refuse all or part of the
    // packet: the copy is taken before the send (a transport may change the
    // buffer in place), and only the part the send took is posted, so bytes
    // that are refused and offered again reach the meter once.
    BufferPtr copyForMirror(const BufferPtr& buffer);
    void sendCopy(BufferPtr copy, size_t accepted);
    // On the session's thread: closes the mirror behind the packets already
    // posted; later packets are dropped.
    void deinitial();

    State state() const { return m_state.load(); }
    bool isOpen() const;
    bool isConnected() const { return m_state.load() == State::kConnected; }
    size_t queuedBytes() const { return m_queuedBytes.load(); }
    uint64_t droppedPackets() const { return m_dropped.load(); }
    uint32_t failedConnects() const { return m_failedConnects.load(); }

private:
    struct Socket;

    bool reserve(size_t size);
    void post(BufferPtr copy);
    void onConnect(const std::shared_ptr<Socket>& socket, const boost::system::error_code& error);
    void scheduleReconnect();
    void enqueue(BufferPtr copy);
    void startWrite();
    void onWrite(const std::shared_ptr<Socket>& socket, const boost::system::error_code& error);
    void dropQueue();
    void closeOnLoop();
    void finishClose();
    bool loopRunning() const;

    // The loop outlives the socket and the timer that live on it.
    std::shared_ptr<boost::asio::io_context> m_ioService;
    std::shared_ptr<StarResonanceLoopState> m_loop;
    std::shared_ptr<Socket> m_socket;
    std::shared_ptr<AsioTimer> m_reconnectTimer;
    std::string m_server;
    uint16_t m_port = 0;

    // Module thread only.
    std::deque<BufferPtr> m_pending;
    bool m_closed = false;
    bool m_linkUp = false;

    std::atomic<State> m_state{State::kUnbound};
    std::atomic<size_t> m_queuedBytes{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint32_t> m_failedConnects{0};
};

}  // namespace hxproxy
