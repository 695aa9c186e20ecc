// The tun option list: the parsed option text with an index by directive
// name. Single-valued directives are read from their last occurrence,
// list-valued ones from every occurrence in order.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/common/rc.h"
#include "engine/tun/option.h"

namespace hxproxy {

// RC's copy starts a fresh count, so a copied list is independent.
class OptionList : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<OptionList>;
    using IndexList = std::vector<unsigned>;

    // Size accounting of one parse; reaching maxBytes throws option_error.
    class SizeLimits {
    public:
        SizeLimits(uint64_t maxBytes, uint64_t extraBytesPerOpt, uint64_t extraBytesPerTerm,
                   uint64_t maxDirectiveSize, std::string errorText)
            : m_maxBytes(maxBytes),
              m_extraBytesPerOpt(extraBytesPerOpt),
              m_extraBytesPerTerm(extraBytesPerTerm),
              m_maxDirectiveSize(maxDirectiveSize),
              m_errorText(std::move(errorText)) {}

        void add_bytes(uint64_t n);
        void add_term() { add_bytes(m_extraBytesPerTerm); }
        void add_opt() { add_bytes(m_extraBytesPerOpt); }
        uint64_t bytes() const { return m_bytes; }
        uint64_t max_directive_size() const { return m_maxDirectiveSize; }

    private:
        uint64_t m_bytes = 0;
        uint64_t m_maxBytes;
        uint64_t m_extraBytesPerOpt;
        uint64_t m_extraBytesPerTerm;
        uint64_t m_maxDirectiveSize;
        std::string m_errorText;
    };

    static constexpr uint64_t kMaxBytes = 262144;
    static constexpr uint64_t kExtraBytesPerOpt = 64;
    static constexpr uint64_t kExtraBytesPerTerm = 16;
    static constexpr uint64_t kMaxDirectiveSize = 64;

    static SizeLimits default_limits();

    // Parses with the default limits and builds the index; throws
    // option_error, never returns a partial list.
    static OptionList parse_csv_static(const std::string& text);

    void parse_csv(const std::string& text, SizeLimits& limits);
    static Option parse_line(const std::string& term, SizeLimits& limits);
    void build_map();

    // nullptr when the name is absent.
    const IndexList* find_indices(const std::string& name) const;
    const Option* get_last(const std::string& name) const;
    bool exists(const std::string& name) const { return find_indices(name) != nullptr; }

    // Options without tokens are not added.
    void append_option(const Option& option);

    const Option& operator[](size_t i) const { return m_options[i]; }
    size_t size() const { return m_options.size(); }
    std::vector<Option>::const_iterator begin() const { return m_options.begin(); }
    std::vector<Option>::const_iterator end() const { return m_options.end(); }

private:
    std::vector<Option> m_options;
    std::unordered_map<std::string, IndexList> m_map;
};

}  // namespace hxproxy
