// The interface of the ping manager's detections: started with one request
// text, each result text goes to the callback.
#pragma once

#include <functional>
#include <string>

#include "engine/session/messagePost.h"

namespace proxyPing {

//
// Order: setCallback, start once, stop once (also after it finished). The
// ping manager calls all of them on the thread that drives it; a detection
// runs its probes on an event loop (and thread) of its own and calls the
// callback there, so the callback must hand results over to its owner's
// thread. The manager holds the detection shared until it has stopped it.
class DetectionBase : public hxproxy::MessagePost {
public:
    // `request`, a JSON text borrowed for the call, names what to probe.
    virtual void start(const std::string& request) = 0;
    // Ends the probes; once it returns no callback runs.
    virtual void stop() = 0;
    // True once the last result (the finishing text) has been delivered.
    virtual bool isFinished() = 0;
    // Before start: where each result text goes (copied).
    virtual void setCallback(const std::function<void(const std::string&)>& callback) {
        m_callback = callback;
    }

protected:
    std::function<void(const std::string&)> m_callback;
};

}  // namespace proxyPing
