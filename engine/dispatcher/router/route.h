// The router's answer: the outbound tag of the rule that matched.
#pragma once

#include <string>

namespace dispatcher {

class Route {
public:
    virtual ~Route() = default;
    // A reference, so that a dispatch copies no tag.
    virtual const std::string& GetTag() const = 0;
};

class DefaultRoute : public Route {
public:
    explicit DefaultRoute(std::string tag) : m_tag(std::move(tag)) {}
    const std::string& GetTag() const override { return m_tag; }

private:
    std::string m_tag;
};

}  // namespace dispatcher
