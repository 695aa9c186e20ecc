/*
 * Parses an address with an optional mask from text. Both from_string overloads build a StringPair
 * of one or two texts and pass it to from_string_pair, which sets addr and netmask. Any exception
 * on the way is rethrown through wrap as addr_pair_mask_parse_error, carrying the title, the text
 * and the first error's message.
 */
#include "engine/tun/addrMaskPair.h"

#include "engine/tun/parseNumber.h"
#include "engine/tun/split.h"

namespace hxproxy::IP {

namespace {

// Empty text counts as all digits, but from_string_pair calls this only on a non-empty mask text.
bool all_digits(const std::string& s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string AddrMaskPair::StringPair::to_string() const {
    if (m_size == 2) return m_data[0] + '/' + m_data[1];
    if (m_size == 1) return m_data[0];
    return {};
}

AddrMaskPair AddrMaskPair::from_string_pair(const StringPair& pair, const std::string& title) {
    if (pair.size() != 1 && pair.size() != 2)
        throw addr_pair_mask_parse_error("only one or two address terms allowed");
    AddrMaskPair result;
    result.addr = Addr::from_string(pair[0], title);
    if (pair.size() == 2 && !pair[1].empty()) {
        if (all_digits(pair[1]))
            result.netmask = Addr::netmask_from_prefix_len(result.addr.version(),
                                                           parse_number_throw(pair[1], "prefix length"));
        else
            result.netmask = Addr::from_string(pair[1]);
        // Rejects non-contiguous masks.
        result.netmask.prefix_len();
    } else {
        result.netmask = Addr::full_mask(result.addr.version());
    }
    // A dotted mask text is parsed without the address's version, so this last step compares the
    // versions of the address and the mask.
    Addr::check_same_version(result.addr, result.netmask);
    return result;
}

AddrMaskPair::addr_pair_mask_parse_error AddrMaskPair::wrap(const std::string& title,
                                                            const std::string& pairText,
                                                            const std::exception& e) {
    return addr_pair_mask_parse_error("AddrMaskPair parse error '" + title + "': " + pairText + " : " +
                                      e.what());
}

AddrMaskPair AddrMaskPair::from_string(const std::string& text, const std::string& title) {
    try {
        return from_string_pair(Split::by_char<StringPair>(text, '/'), title);
    } catch (const std::exception& e) {
        throw wrap(title, text, e);
    }
}

AddrMaskPair AddrMaskPair::from_string(const std::string& addrText, const std::string& maskText,
                                       const std::string& title) {
    // Without a mask text, addrText may carry its own "/len" or "/mask", and the error text then
    // ends in '/'.
    if (maskText.empty()) {
        try {
            return from_string_pair(Split::by_char<StringPair>(addrText, '/'), title);
        } catch (const std::exception& e) {
            throw wrap(title, addrText + '/', e);
        }
    }
    try {
        StringPair pair;
        pair.push_back(addrText);
        pair.push_back(maskText);
        return from_string_pair(pair, title);
    } catch (const std::exception& e) {
        throw wrap(title, addrText + '/' + maskText, e);
    }
}

}  // namespace hxproxy::IP
