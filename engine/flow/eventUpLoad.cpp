/*
 * Holds one message sink and one event sink behind a mutex. setSinks binds them with an optional
 * owner, the two clear calls unbind them, and each upload call forwards to its sink under the same
 * lock. A report is dropped when no sink is bound.
 */
#include "engine/flow/eventUpLoad.h"

#include "engine/flow/uploadEvent.h"

namespace hxproxy {

// Only non-negative codes are looked up, by their last five decimal digits: 103006 becomes 3006,
// which gives "authentication failed". An unknown code, or one of 2^31 or above, gives an empty
// text.
std::string eventCodeText(uint32_t code) {
    auto signedCode = static_cast<int32_t>(code);
    if (signedCode < 0) return {};
    switch (signedCode % 100000) {
        case 1009:
            return "tunnel corrupt";
        case 1017:
            return "config init failed";
        case 2007:
            return "keep alive time out";
        case 2009:
            return "connect to server failed";
        case 3005:
        case 3006:
        case 3007:
        case 3008:
        case 3009:
            return "authentication failed";
        case 3010:
            return "force offline";
        default:
            return {};
    }
}

void EventUpLoad::setSinks(const MessageSink& messageSink, const EventSink& eventSink, const void* owner) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messageSink = messageSink;
    m_eventSink = eventSink;
    m_owner = owner;
}

void EventUpLoad::clearSinks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messageSink = nullptr;
    m_eventSink = nullptr;
    m_owner = nullptr;
}

void EventUpLoad::clearSinksOf(const void* owner) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null owner never matches, so sinks bound without an owner are removed only by clearSinks.
    if (!owner || owner != m_owner) return;
    m_messageSink = nullptr;
    m_eventSink = nullptr;
    m_owner = nullptr;
}

void EventUpLoad::uploadMessage(uint32_t type, const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_messageSink) m_messageSink(type, name, text);
}

void EventUpLoad::uploadEvent(uint32_t code, const std::string& eventName, int32_t value,
                              const std::string& extra, const std::string& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_eventSink) m_eventSink(code, eventName, value, extra, message);
}

}  // namespace hxproxy
