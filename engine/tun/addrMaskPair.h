// An address with its netmask, parsed from "addr", "addr/len", "addr/mask"
// or from separate address and mask texts.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "engine/tun/exception.h"
#include "engine/tun/ipAddr.h"

namespace hxproxy::IP {

class AddrMaskPair {
public:
    HX_EXCEPTION(addr_pair_mask_parse_error);

    // At most two texts; a third one throws.
    class StringPair {
    public:
        class addr_pair_string_error : public std::exception {
        public:
            const char* what() const noexcept override { return "addr_pair_string_error"; }
        };

        void push_back(const std::string& s) {
            if (m_size >= 2) throw addr_pair_string_error();
            m_data[m_size++] = s;
        }
        const std::string& operator[](size_t i) const { return m_data[i]; }
        size_t size() const { return m_size; }
        // The texts joined by "/".
        std::string to_string() const;

    private:
        std::string m_data[2];
        size_t m_size = 0;
    };

    static AddrMaskPair from_string(const std::string& text, const std::string& title = {});
    // An empty mask text means the same as the one-text form on addrText.
    static AddrMaskPair from_string(const std::string& addrText, const std::string& maskText,
                                    const std::string& title);

    Addr::Version version() const { return addr.version(); }
    std::string to_string() const { return addr.to_string() + '/' + netmask.to_string(); }

    Addr addr;
    Addr netmask;

private:
    static AddrMaskPair from_string_pair(const StringPair& pair, const std::string& title);
    static addr_pair_mask_parse_error wrap(const std::string& title, const std::string& pairText,
                                           const std::exception& e);
};

}  // namespace hxproxy::IP
