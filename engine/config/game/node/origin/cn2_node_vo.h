#pragma once

// A game's CN2 server nodes and CN2 download server nodes.

#include <memory>
#include <vector>

#include "engine/config/game/node/origin/area_node_vo.h"

namespace hxproxy {

class CN2NodeVO {
public:
    CN2NodeVO(const std::vector<std::shared_ptr<NodeVO>>& cn2Nodes,
              const std::vector<std::shared_ptr<NodeVO>>& cn2DownloadNodes);

    // A new area "cn2" of fresh duplicates on every call; empty without nodes.
    std::shared_ptr<AreaNodeVO> getCn2AreaNode() const;
    // The same for the download servers, area "cn2_download".
    std::shared_ptr<AreaNodeVO> getCn2DownloadAreaNode() const;

    const std::vector<std::shared_ptr<NodeVO>>& cn2Nodes() const { return m_cn2Nodes; }
    const std::vector<std::shared_ptr<NodeVO>>& cn2DownloadNodes() const { return m_cn2DownloadNodes; }

private:
    std::vector<std::shared_ptr<NodeVO>> m_cn2Nodes;
    std::vector<std::shared_ptr<NodeVO>> m_cn2DownloadNodes;
};

}  // namespace hxproxy
