// The base through which a component holds the intermediary that it posts
// its tun messages to.
#pragma once

#include <memory>

namespace hxproxy {

class IntermediaryBase {
public:
    virtual ~IntermediaryBase() = default;
};

class MessagePost {
public:
    virtual void setIntermediary(const std::shared_ptr<IntermediaryBase>& intermediary) { m_intermediary = intermediary; }
    virtual ~MessagePost() = default;

protected:
    std::shared_ptr<IntermediaryBase> m_intermediary;
};

}  // namespace hxproxy
