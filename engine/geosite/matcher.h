// Single domain matchers (one rule each) and the text helpers of rule parsing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Router {

// Numeric values are stored in tables that map rule kinds to matchers.
enum class MatcherType : uint8_t {
    Full = 0,
    Domain = 1,
    Substr = 2,
    Regex = 3,
};

// One rule. A matcher never changes after construction: every call may be
// made from any thread at once. Matchers are shared between the rule lists
// and the index matchers that file them.
class IMatcher {
public:
    virtual ~IMatcher() = default;
    virtual MatcherType type() const = 0;
    // The rule's text.
    virtual std::string pattern() const = 0;
    // "kind:pattern", for logs.
    virtual std::string toString() const = 0;
    // Whether the domain `name` (borrowed) fits the rule.
    // Never throws: a rule that cannot be evaluated does not match.
    virtual bool match(std::string_view name) const = 0;
};

using MatcherPtr = std::shared_ptr<IMatcher>;

class FullMatcher : public IMatcher {
public:
    explicit FullMatcher(std::string pattern) : m_pattern(std::move(pattern)) {}
    MatcherType type() const override { return MatcherType::Full; }
    std::string pattern() const override { return m_pattern; }
    std::string toString() const override;
    bool match(std::string_view name) const override;
    const std::string& patternRef() const { return m_pattern; }

private:
    std::string m_pattern;
};

class DomainMatcher : public IMatcher {
public:
    explicit DomainMatcher(std::string pattern) : m_pattern(std::move(pattern)) {}
    MatcherType type() const override { return MatcherType::Domain; }
    std::string pattern() const override { return m_pattern; }
    std::string toString() const override;
    bool match(std::string_view name) const override;
    const std::string& patternRef() const { return m_pattern; }

private:
    std::string m_pattern;
};

class SubstrMatcher : public IMatcher {
public:
    explicit SubstrMatcher(std::string pattern) : m_pattern(std::move(pattern)) {}
    MatcherType type() const override { return MatcherType::Substr; }
    std::string pattern() const override { return m_pattern; }
    std::string toString() const override;
    bool match(std::string_view name) const override;
    const std::string& patternRef() const { return m_pattern; }

private:
    std::string m_pattern;
};

// Lower-cased pattern of a Domain rule, or "" when the text is not a plain
// ASCII host name pattern (letters, digits, '-' and '.').
std::string normalizeDomain(std::string_view text);

bool hasPrefix(std::string_view text, std::string_view prefix);
bool hasSuffix(std::string_view text, std::string_view suffix);

}  // namespace Router
