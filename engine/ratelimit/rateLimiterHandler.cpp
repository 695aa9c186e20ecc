/*
 * Paces one flow's two directions through the game's shared buckets. `limit` asks a direction's
 * bucket. When that direction keeps a queue, refused buffers wait there, and `arm` sets one timer
 * wait for the direction. `onRetry` then hands admitted buffers to the callback in arrival order
 * and re-arms while any remain. `stop` sets `m_stopped` and releases both directions, so later
 * `limit` calls find no bucket and pass.
 */
#include "engine/ratelimit/rateLimiterHandler.h"

#include <boost/system/error_code.hpp>

#include <utility>

#include "engine/common/asioTimer.h"
#include "engine/ratelimit/rateLimiterManager.h"
#include "engine/ratelimit/tokenBucket.h"

namespace hxproxy {

namespace {

constexpr uint32_t kProtocolTcp = 6;
const TimeType kRetryTicks(16);

}  // namespace

RateLimiterHandler::RateLimiterHandler() {
    // Only the download direction has its buffers emptied before they reach the callback.
    m_down.download = true;
}

RateLimiterHandler::~RateLimiterHandler() = default;

void RateLimiterHandler::init(boost::asio::io_context& io, const std::shared_ptr<RateLimiterManager>& manager,
                              uint32_t protocol, Callback upload, Callback download) {
    // Only TCP directions get a queue, callback and timer; for other protocols `held` stays
    // disengaged, so the bucket's answer in `limit` is final.
    if (protocol == kProtocolTcp) {
        auto keep = [&io](Direction& direction, Callback&& callback) {
            if (!callback) return;
            direction.callback = std::make_shared<const Callback>(std::move(callback));
            direction.timer = std::make_shared<AsioTimer>(io);
            direction.held.emplace();
        };
        keep(m_up, std::move(upload));
        keep(m_down, std::move(download));
    }
    // With no manager both buckets stay null, and `limit` lets everything through.
    if (manager) {
        m_up.bucket = manager->getUpBucket();
        m_down.bucket = manager->getDownBucket();
    }
}

bool RateLimiterHandler::limitUpload(const BufferPtr& buffer) {
    if (!buffer) return true;
    return limit(m_up, buffer->size(), buffer);
}

bool RateLimiterHandler::limitDownload(int length, const BufferPtr& buffer) {
    if (!buffer) return true;
    // A non-positive length needs 0 tokens, which `admit` always grants.
    return limit(m_down, length > 0 ? static_cast<uint64_t>(length) : 0, buffer);
}

bool RateLimiterHandler::limit(Direction& direction, uint64_t need, const BufferPtr& buffer) {
    TokenBucket* bucket = direction.bucket.get();
    if (!bucket) return true;
    if (!direction.held) return bucket->admit(need);
    // Tokens alone do not pass a buffer while others wait. For example, with a 4000-byte buffer
    // held and 500 tokens, a 100-byte buffer still queues behind it.
    if (direction.held->empty() && bucket->admit(need)) return true;
    direction.held->push_back(Held{buffer, need});
    arm(direction);
    return false;
}

// One wait per direction, however many buffers are held: re-arming a pending
// wait would abort it.
void RateLimiterHandler::arm(Direction& direction) {
    if (direction.armed || !direction.timer || m_stopped) return;
    direction.armed = true;
    // `self` keeps the handler alive until the wait completes, so `target`, which points into a
    // member, stays valid.
    auto self = shared_from_this();
    Direction* target = &direction;
    direction.timer->async_wait(
        kRetryTicks, [self, target](const boost::system::error_code& ec) { self->onRetry(*target, ec); });
}

void RateLimiterHandler::onRetry(Direction& direction, const boost::system::error_code& ec) {
    // Cleared first so that the `arm` at the end can set a new wait.
    direction.armed = false;
    if (ec || m_stopped) return;
    // Local copies: a callback may stop the handler, which releases both.
    auto bucket = direction.bucket;
    auto callback = direction.callback;
    if (!bucket || !callback) return;
    // `m_stopped` is checked before `held`, because a callback that stops the handler leaves
    // `held` disengaged.
    while (!m_stopped && !direction.held->empty()) {
        Held& front = direction.held->front();
        // The first refused buffer ends the pass, so nothing overtakes it.
        if (!bucket->admit(front.need)) break;
        BufferPtr buffer = std::move(front.buffer);
        direction.held->pop_front();
        // The download callback reads into the buffer again.
        if (direction.download) buffer->reset_size();
        (*callback)(std::move(buffer));
    }
    if (!m_stopped && !direction.held->empty()) arm(direction);
}

void RateLimiterHandler::stop() {
    if (m_stopped) return;
    m_stopped = true;
    release(m_up);
    release(m_down);
}

void RateLimiterHandler::release(Direction& direction) {
    // Moved out first: the last reference to a buffer or callback may take a
    // flow object with it, whose destructor may call back into this handler.
    auto timer = std::move(direction.timer);
    auto bucket = std::move(direction.bucket);
    auto callback = std::move(direction.callback);
    auto held = std::move(direction.held);
    // Moving from an optional leaves it engaged, holding a moved-from deque; `reset` disengages
    // it.
    direction.held.reset();
    if (timer) {
        // `cancel` ends the pending wait, and `onRetry` returns on its error code. The moved-out
        // locals drop their references only when this function returns.
        timer->setStopped(true);
        timer->cancel();
    }
}

}  // namespace hxproxy
