// The rules of the dispatch benchmarks' game: port, network, domain, payload
// and game-flag rules over the outbounds "direct", "proxy" and "drop", one
// kind in five each. The first kind goes to `firstTag`.
#pragma once

#include <string>

namespace hxbench {

inline std::string ruleText(int i, const std::string& firstTag) {
    switch (i % 5) {
        case 0:
            return R"({"outboundTag":")" + firstTag + R"(","dport":")" + std::to_string(30000 + i) +
                   R"(","transportProtocol":"udp"})";
        case 1:
            return R"({"outboundTag":"proxy","dport":"27015-27050,3074","dip":["10.)" +
                   std::to_string(i % 250) + R"(.0.0/16","172.16.)" + std::to_string(i % 250) + R"(.0/24"]})";
        case 2:
            return R"({"outboundTag":"direct","domains":["domain:site)" + std::to_string(i) +
                   R"(.example","keyword:cdn)" + std::to_string(i) + R"("]})";
        case 3:
            return R"({"outboundTag":"drop","dport":")" + std::to_string(40000 + i) +
                   R"(","packetContent":"0:ffff"})";
        default:
            return R"({"outboundTag":"proxy","sport":")" + std::to_string(50000 + i) +
                   R"(","isGame":"true"})";
    }
}

// `count` rules as the members of a "rules" array.
inline std::string ruleList(int count, const std::string& firstTag) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + ruleText(i, firstTag);
    return text;
}

}  // namespace hxbench
