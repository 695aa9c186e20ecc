// An ordered list of distinct addresses that can be shared through RCPtr.
#pragma once

#include <algorithm>
#include <vector>

#include "engine/common/rc.h"
#include "engine/tun/ipAddr.h"

namespace hxproxy::IP {

class AddrList : public std::vector<Addr>, public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<AddrList>;

    // Appends unless the address is already there.
    void add(const Addr& a) {
        if (!exists(a)) push_back(a);
    }
    bool exists(const Addr& a) const { return std::find(begin(), end(), a) != end(); }
};

}  // namespace hxproxy::IP
