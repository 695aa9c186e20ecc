/*
 * Holds one dispatcher's outbound handlers by tag, along with untagged handlers and a default.
 * AddHandler keeps the tag map, the first-seen tag order and the default in step. RemoveHandler
 * takes a tag out of all three, and Handlers reads the tagged handlers back in insertion order.
 */
#include "engine/dispatcher/proxy/outboundManager.h"

#include <algorithm>

#include "engine/dispatcher/proxy/outboundHandler.h"

namespace dispatcher {

bool OutboundManager::AddHandler(HandlerPtr handler) {
    if (!handler) return false;
    const std::string tag = handler->GetTag();
    // The default follows its tag: a handler added under the default's tag also replaces the
    // default, so GetDefaultHandler and GetHandler stay in agreement.
    if (!m_default) {
        m_default = handler;
    } else if (!tag.empty() && m_default->GetTag() == tag) {
        m_default = handler;
    }
    if (tag.empty()) {
        m_untagged.push_back(std::move(handler));
        return true;
    }
    auto [it, added] = m_handlers.try_emplace(tag, handler);
    if (added) {
        m_tagOrder.push_back(tag);
    } else {
        // A replaced handler keeps its tag's original place in m_tagOrder.
        it->second = std::move(handler);
    }
    return true;
}

bool OutboundManager::RemoveHandler(const std::string& tag) {
    if (tag.empty()) return false;
    if (m_default && m_default->GetTag() == tag) m_default.reset();
    // m_tagOrder is only erased from when the map held the tag, so find always locates the tag
    // here.
    if (m_handlers.erase(tag) > 0) m_tagOrder.erase(std::find(m_tagOrder.begin(), m_tagOrder.end(), tag));
    return true;
}

OutboundManager::HandlerPtr OutboundManager::GetHandler(const std::string& tag) const {
    auto it = m_handlers.find(tag);
    return it == m_handlers.end() ? nullptr : it->second;
}

std::vector<OutboundManager::HandlerPtr> OutboundManager::Handlers() const {
    std::vector<HandlerPtr> handlers;
    handlers.reserve(m_tagOrder.size());
    for (const std::string& tag : m_tagOrder) handlers.push_back(m_handlers.at(tag));
    return handlers;
}

}  // namespace dispatcher
