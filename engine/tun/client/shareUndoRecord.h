// What a sharing start changed on the machine (the LAN alias and the IP
// forwarding value it replaced), kept in the helper's state directory from
// before the change until the stop has put both back: a helper that starts
// after a crash finds it and puts them back itself.
#pragma once

#include <optional>
#include <string>

namespace hxproxy::TunMac {

struct ShareUndoRecord {
    std::string iface;
    std::string gatewayIp;
    std::string mask;
    // Absent when the value could not be read: nothing to put back.
    std::optional<std::string> forwardingBefore;

    bool save() const;
    // False when there is no record.
    bool load();
    bool namesAlias() const { return !iface.empty() && !gatewayIp.empty() && !mask.empty(); }
    static void forget();
    static std::string path();
};

}  // namespace hxproxy::TunMac
