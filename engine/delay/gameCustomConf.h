// The bypass hop of one game's delay detection, out of a runtime
// "delayDetection" operation: a multi-link description or a single relay
// server, each with optional per-area variants.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hxproxy {

class AreaNodeVO;
class MultiLinkVO;

class GameCustomConf {
public:
    explicit GameCustomConf(uint32_t gameId) : m_gameId(gameId) {}

    // Applies the document's "delayDetection" operations; the valid flag.
    bool parse(const std::string& text);

    // Each member parser reads the first operation whose "value" holds its key.
    void parseMultiLink(const std::string& text);
    void parseMultiAreaLinks(const std::string& text);
    void parseServer(const std::string& text);
    void parseAreaServerAddress(const std::string& text);

    bool isValid() const { return m_valid.load(); }
    bool isMultiLink() const { return m_multiLinkMode.load(); }
    std::shared_ptr<AreaNodeVO> getServer() const { return m_server; }
    std::shared_ptr<MultiLinkVO> getMultiLink() const { return m_multiLink; }
    const std::vector<std::shared_ptr<AreaNodeVO>>& getAreaServers() const { return m_areaServers; }
    const std::vector<std::shared_ptr<MultiLinkVO>>& getMultiAreaLinks() const { return m_multiAreaLinks; }

private:
    uint32_t m_gameId = 0;
    std::atomic<bool> m_valid{false};
    std::atomic<bool> m_multiLinkMode{false};
    std::shared_ptr<AreaNodeVO> m_server;
    std::shared_ptr<MultiLinkVO> m_multiLink;
    std::vector<std::shared_ptr<AreaNodeVO>> m_areaServers;
    std::vector<std::shared_ptr<MultiLinkVO>> m_multiAreaLinks;
};

}  // namespace hxproxy
