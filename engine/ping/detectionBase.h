// The interface of the ping manager's detections: started with one request
// text, each result text goes to the callback.
#pragma once

#include <functional>
#include <string>

#include "engine/flow/messagePost.h"

namespace proxyPing {

class DetectionBase : public hxproxy::MessagePost {
public:
    virtual void start(const std::string& request) = 0;
    virtual void stop() = 0;
    virtual bool isFinished() = 0;
    virtual void setCallback(const std::function<void(const std::string&)>& callback) {
        m_callback = callback;
    }

protected:
    std::function<void(const std::string&)> m_callback;
};

}  // namespace proxyPing
