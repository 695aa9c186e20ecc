// Process-wide sink holder through which components that do not hold the
// engine client raise their reports.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/log/singleton.h"

namespace hxproxy {

class EventUpLoad : public Singleton<EventUpLoad> {
public:
    using MessageSink = std::function<void(uint32_t, const std::string&, const std::string&)>;
    using EventSink =
        std::function<void(uint32_t, const std::string&, int32_t, const std::string&, const std::string&)>;

    virtual ~EventUpLoad() = default;

    // owner identifies who bound the sinks, so that it can unbind only its own.
    void setSinks(const MessageSink& messageSink, const EventSink& eventSink, const void* owner = nullptr);
    void clearSinks();
    void clearSinksOf(const void* owner);

    // The sink runs under the lock, so it must not raise through here again.
    void uploadMessage(uint32_t type, const std::string& name, const std::string& text);
    void uploadEvent(uint32_t code, const std::string& eventName, int32_t value, const std::string& extra,
                     const std::string& message);

private:
    MessageSink m_messageSink;
    EventSink m_eventSink;
    const void* m_owner = nullptr;
    std::mutex m_mutex;
};

}  // namespace hxproxy
