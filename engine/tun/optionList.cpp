/*
 * Splits comma-separated option text into options under running size limits, and keeps an index
 * from each directive name to its positions so that lookups can take the last occurrence.
 */
#include "engine/tun/optionList.h"

#include "engine/tun/split.h"

namespace hxproxy {

void OptionList::SizeLimits::add_bytes(uint64_t n) {
    // Saturate rather than wrap, so a huge count can never look small.
    m_bytes = (n > UINT64_MAX - m_bytes) ? UINT64_MAX : m_bytes + n;
    // The limit counts as exceeded once the total reaches the maximum, not only when it passes it.
    if (m_bytes >= m_maxBytes) throw option_error(m_errorText);
}

OptionList::SizeLimits OptionList::default_limits() {
    return SizeLimits(kMaxBytes, kExtraBytesPerOpt, kExtraBytesPerTerm, kMaxDirectiveSize,
                      "server-pushed options data too large");
}

OptionList OptionList::parse_csv_static(const std::string& text) {
    OptionList list;
    SizeLimits limits = default_limits();
    list.parse_csv(text, limits);
    // parse_csv does not touch the map, so build_map must follow before any lookup.
    list.build_map();
    return list;
}

void OptionList::parse_csv(const std::string& text, SizeLimits& limits) {
    // The whole text is counted before splitting, and the splitters add further counts through
    // limits.
    limits.add_bytes(text.size());
    const std::vector<std::string> terms = Split::by_char(text, ',', Split::QUOTES, &limits);
    for (const std::string& term : terms) {
        Option option = parse_line(term, limits);
        // Empty terms, such as the one from ",,", are skipped and not counted as options.
        if (option.empty()) continue;
        limits.add_opt();
        // Only the directive name is checked against the directive size limit here.
        option.check_arg(0, limits.max_directive_size());
        m_options.push_back(std::move(option));
    }
}

Option OptionList::parse_line(const std::string& term, SizeLimits& limits) {
    return Option(Split::by_space(term, &limits));
}

void OptionList::build_map() {
    m_map.clear();
    m_map.max_load_factor(1.0f);
    for (size_t i = 0; i < m_options.size(); ++i)
        if (!m_options[i].empty()) m_map[m_options[i].ref(0)].push_back(static_cast<unsigned>(i));
}

const OptionList::IndexList* OptionList::find_indices(const std::string& name) const {
    const auto it = m_map.find(name);
    return it == m_map.end() ? nullptr : &it->second;
}

const Option* OptionList::get_last(const std::string& name) const {
    const IndexList* indices = find_indices(name);
    if (!indices || indices->empty()) return nullptr;
    // With repeated names the last one wins.
    return &m_options[indices->back()];
}

void OptionList::append_option(const Option& option) {
    if (option.empty()) return;
    // The index is taken before the push, so it equals the new option's position and the map stays
    // current without a rebuild.
    m_map[option.ref(0)].push_back(static_cast<unsigned>(m_options.size()));
    m_options.push_back(option);
}

}  // namespace hxproxy
