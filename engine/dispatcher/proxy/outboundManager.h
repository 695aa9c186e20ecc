// The outbound handlers of one dispatcher, by tag. Filled while the
// dispatcher is configured and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace dispatcher {

class OutboundHandler;

class OutboundManager {
public:
    using HandlerPtr = std::shared_ptr<OutboundHandler>;

    // The first handler becomes the default; a later one with the default's
    // (non-empty) tag replaces it. A tag already present is replaced; handlers
    // without a tag are kept but never found by tag. False for null.
    bool AddHandler(HandlerPtr handler);
    // Drops the handler of the tag (and the default, when it has that tag).
    // False only for an empty tag.
    bool RemoveHandler(const std::string& tag);
    // Null when no handler has the tag.
    HandlerPtr GetHandler(const std::string& tag) const;
    HandlerPtr GetDefaultHandler() const { return m_default; }

    // Tagged handlers in the order their tags were first added.
    std::vector<HandlerPtr> Handlers() const;
    size_t size() const { return m_handlers.size() + m_untagged.size(); }

private:
    HandlerPtr m_default;
    std::unordered_map<std::string, HandlerPtr> m_handlers;
    std::vector<HandlerPtr> m_untagged;
    // Keeps the walk over the tagged handlers independent of hashing.
    std::vector<std::string> m_tagOrder;
};

}  // namespace dispatcher
