/*
 * Stores domain rules in a label trie keyed from the rightmost label. add walks or creates one
 * child per label and appends the id at the last node. match and matchAny walk a name's labels the
 * same way and stop at the first label with no child.
 */
#include "engine/geosite/domainMatcherGroup.h"

#include <vector>

namespace Router {

namespace {

// Calls visit(label) for each label from the right; stops early when visit
// returns false. An empty text has no labels; a leading dot adds none.
template <typename Visit>
void forEachLabelFromRight(std::string_view text, Visit&& visit) {
    if (text.empty()) {
        return;
    }
    size_t end = text.size();
    while (true) {
        const size_t dot = end == 0 ? std::string_view::npos : text.rfind('.', end - 1);
        const std::string_view label =
            dot == std::string_view::npos ? text.substr(0, end) : text.substr(dot + 1, end - dot - 1);
        // Stops after the leftmost label: "a.b.com" visits "com", "b", "a". In ".a" the dot at
        // index 0 ends the walk after "a", so no empty label is visited. A trailing dot, as in
        // "a.com.", gives an empty first label.
        if (!visit(label) || dot == std::string_view::npos || dot == 0) {
            return;
        }
        end = dot;
    }
}

}  // namespace

DomainMatcherGroup::DomainMatcherGroup() : m_root(std::make_unique<DomainNode>()) {}

// Deep tries from long generated patterns would recurse through unique_ptr
// destructors; tearing down iteratively keeps the stack flat.
DomainMatcherGroup::~DomainMatcherGroup() {
    std::vector<std::unique_ptr<DomainNode>> pending;
    pending.push_back(std::move(m_root));
    while (!pending.empty()) {
        std::unique_ptr<DomainNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto& [label, child] : node->children) {
            pending.push_back(std::move(child));
        }
    }
}

void DomainMatcherGroup::add(const DomainMatcher& matcher, uint32_t id) {
    DomainNode* node = m_root.get();
    forEachLabelFromRight(matcher.patternRef(), [&node](std::string_view label) {
        auto it = node->children.find(label);
        if (it == node->children.end()) {
            it = node->children.emplace(std::string(label), std::make_unique<DomainNode>()).first;
        }
        node = it->second.get();
        return true;
    });
    // An empty pattern has no labels and puts its id on the root, which match never reports.
    node->ids.push_back(id);
}

MatchIds DomainMatcherGroup::match(std::string_view name) const {
    std::vector<const MatchIds*> kept;
    const DomainNode* node = m_root.get();
    forEachLabelFromRight(name, [&node, &kept](std::string_view label) {
        auto it = node->children.find(label);
        if (it == node->children.end()) {
            return false;
        }
        node = it->second.get();
        if (!node->ids.empty()) {
            kept.push_back(&node->ids);
        }
        // Keeps walking only while deeper rules could still match.
        return !node->children.empty();
    });
    MatchIds result;
    // Deepest node first, so for "x.a.com" the ids for "a.com" come before those for "com".
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        result.insert(result.end(), (*it)->begin(), (*it)->end());
    }
    return result;
}

bool DomainMatcherGroup::matchAny(std::string_view name) const {
    bool found = false;
    const DomainNode* node = m_root.get();
    forEachLabelFromRight(name, [&node, &found](std::string_view label) {
        auto it = node->children.find(label);
        if (it == node->children.end()) {
            return false;
        }
        node = it->second.get();
        found = !node->ids.empty();
        // Ends the walk at the first node that carries ids.
        return !found && !node->children.empty();
    });
    return found;
}

}  // namespace Router
