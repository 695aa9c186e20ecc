// The results every finished detector run left during one acceleration,
// grouped by path and target, and the final document built from them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace hxproxy {

class MultiLinkVO;

class DelayDetectionResult {
public:
    using List = std::vector<std::string>;

    List gateway, publics, directDetectionPoint, directGameServer, directRiot;
    List tunnelDetectionPoint, tunnelEntry, tunnelExit, tunnelGameServer, tunnelRiot;
    List bypassDetectionPoint, bypassEntry, bypassExit, bypassGameServer, bypassRiot;
    std::vector<std::shared_ptr<MultiLinkVO>> tunnelLinkInfos, bypassLinkInfos;

    // Appends a detector's result text unless it is empty.
    static void keep(List& list, std::string text) {
        if (!text.empty()) list.push_back(std::move(text));
    }

    // The compact document {"client_delay":[R]}, keys in byte order; empties
    // every list. A stored text that is no JSON is logged and skipped.
    std::string build(bool tunnelMultiLink, bool bypassMultiLink);
    bool empty() const;
};

}  // namespace hxproxy
