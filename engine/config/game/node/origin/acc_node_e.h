#pragma once

// Every relay node one game may use: the main node group, the multi link, the
// CN2 node sets, the area servers (with the HAP group) and the area links.

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/fwd.h>

#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/game/node/origin/cn2_node_vo.h"
#include "engine/config/game/node/origin/multi_link_vo.h"

namespace hxproxy {

class AccNodeE {
public:
    AccNodeE() = default;

    // False only when the main server section fails.
    bool parse(const rapidjson::Value& root);

    std::shared_ptr<AreaNodeVO> getServerNode() const { return m_server; }
    std::shared_ptr<MultiLinkVO> getMultiLink() const { return m_multiLink; }
    std::shared_ptr<CN2NodeVO> getCn2Node() const { return m_cn2; }
    std::vector<std::shared_ptr<AreaNodeVO>> getAreaServerNodes() const { return m_areaServers; }
    std::vector<std::shared_ptr<MultiLinkVO>> getAreaLinks() const { return m_areaLinks; }
    bool hasPublicIpv6() const { return m_publicIpv6; }
    bool isExclusive() const { return m_exclusive; }

    // The out tag an IPv6 flow of this game is to use.
    std::string resolveOutTag(const std::string& outTag) const;

    // Section readers, also used on runtime operation documents.
    static std::shared_ptr<AreaNodeVO> parseServerNode(const rapidjson::Value& obj);
    static std::vector<std::shared_ptr<AreaNodeVO>> parseAreaServers(const rapidjson::Value& obj);
    // links must be an array of link entries; empty on any malformed entry.
    static std::shared_ptr<MultiLinkVO> parseMultiLink(const rapidjson::Value& links,
                                                       const std::string& area);
    static std::vector<std::shared_ptr<MultiLinkVO>> parseAreaLinks(const rapidjson::Value& obj);

    static const NodeVO::PortSet& standardPorts();
    static const NodeVO::PortSet& modeTwoSixteenPorts();

private:
    bool parseMainServer(const rapidjson::Value& root);
    bool parseCn2(const rapidjson::Value& root);
    bool parseAcclinkCn2(const rapidjson::Value& root);
    bool parseMainMultiLink(const rapidjson::Value& root);
    bool parseHap(const rapidjson::Value& root);
    std::string resolveThroughMultiLink() const;

    bool m_exclusive = false;
    bool m_publicIpv6 = false;
    std::shared_ptr<AreaNodeVO> m_server;
    std::shared_ptr<MultiLinkVO> m_multiLink;
    std::shared_ptr<CN2NodeVO> m_cn2;
    std::vector<std::shared_ptr<AreaNodeVO>> m_areaServers;
    std::vector<std::shared_ptr<MultiLinkVO>> m_areaLinks;
};

}  // namespace hxproxy
