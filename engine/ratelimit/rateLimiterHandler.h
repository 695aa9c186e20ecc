#pragma once

// Paces one flow through its game's shared upload and download token buckets.
// For a TCP flow it holds refused buffers in order and hands them on as tokens
// come; for other flows a refusal is final and the caller drops the buffer.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "engine/common/buffer.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace boost::system {
class error_code;
}  // namespace boost::system

namespace hxproxy {

class AsioTimer;
class RateLimiterManager;
class TokenBucket;

// Create with std::make_shared: a pending retry keeps the handler alive.
class RateLimiterHandler : public std::enable_shared_from_this<RateLimiterHandler> {
public:
    // Runs on the loop thread and takes over the buffer the handler held back
    // and now lets through.
    using Callback = std::function<void(BufferPtr)>;

    RateLimiterHandler();
    ~RateLimiterHandler();
    RateLimiterHandler(const RateLimiterHandler&) = delete;
    RateLimiterHandler& operator=(const RateLimiterHandler&) = delete;

    // Called once, on the loop thread of io, when the flow's output starts;
    // every later call comes from that thread too. For protocol 6 (TCP) each
    // direction given a callback holds its refused buffers and retries them
    // every 16 engine ticks; other protocols keep neither timers nor
    // callbacks. The buckets are the game's, from its manager (null: nothing
    // is limited).
    void init(boost::asio::io_context& io, const std::shared_ptr<RateLimiterManager>& manager,
              uint32_t protocol, Callback upload, Callback download);

    // Called on the loop thread before the output writes the buffer (borrowed;
    // not null). True: its tokens are taken, send it now. False without an
    // upload callback: the caller still owns it and drops it or offers it
    // again later. False with an upload callback: the handler kept a reference
    // and the buffer is the handler's from now on (the caller neither changes
    // nor sends it); it reaches the callback, after every buffer held before
    // it, once the bucket holds its size. While buffers are held, later ones
    // queue behind them even when tokens are there, so the stream keeps its
    // order.
    bool limitUpload(const BufferPtr& buffer);

    // Called on the loop thread when the download direction would continue
    // with length bytes (the TCP tunnel: the length the local side took, and
    // its read buffer; a datagram: its size and the datagram). The buffer is
    // borrowed (not null). True: continue now. False without a download
    // callback: the caller still owns it and drops it or stops. False with
    // one: the handler kept the buffer and later passes it, emptied (size 0),
    // to the callback, which resumes the direction with it.
    bool limitDownload(int length, const BufferPtr& buffer);

    // Called on the loop thread when the flow's output closes (again is
    // harmless). Cancels the retries and releases the buckets, callbacks and
    // held buffers; no callback runs after it, and later limit calls let
    // everything through.
    void stop();

private:
    struct Held {
        BufferPtr buffer;
        uint64_t need;
    };
    struct Direction {
        std::shared_ptr<TokenBucket> bucket;
        // Shared so that a callback which stops the handler outlives its own call.
        std::shared_ptr<const Callback> callback;
        std::shared_ptr<AsioTimer> timer;
        std::optional<std::deque<Held>> held;  // only with a callback
        bool armed = false;
        bool download = false;
    };

    bool limit(Direction& direction, uint64_t need, const BufferPtr& buffer);
    void arm(Direction& direction);
    void onRetry(Direction& direction, const boost::system::error_code& ec);
    void release(Direction& direction);

    Direction m_up;
    Direction m_down;
    bool m_stopped = false;
};

}  // namespace hxproxy
