#pragma once

// The tunnel selector of a game: its policy and echo-manager sections. The
// selection by measured delay is added with the delay detectors.

#include <rapidjson/fwd.h>

namespace hxproxy {

class TunnelSelectorE {
public:
    TunnelSelectorE() = default;

    // True when the "tunnel_selector" section and its parts are complete.
    bool parse(const rapidjson::Value& root);

    bool isParsed() const { return m_parsed; }

private:
    bool m_parsed = false;
};

}  // namespace hxproxy
