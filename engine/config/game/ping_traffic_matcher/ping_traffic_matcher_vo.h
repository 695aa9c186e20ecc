#pragma once

// The ping-traffic matcher of one flow: tells its session whether the bytes
// the flow has exchanged with an endpoint look like the game's own latency
// traffic. Until the game's ping rules land it answers what it was told and
// records what it was asked.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hxproxy {

class EndPointAdapter;

class PingTrafficMatcherVO {
public:
    struct Query {
        bool upload = false;
        std::string endpoint;  // address:port
        uint32_t bytes = 0;
    };

    // `bytes`: the flow's running count towards (upload) or from (download)
    // that endpoint; `context` is the session creator's handle.
    bool matchUpload(const std::shared_ptr<EndPointAdapter>& endpoint, const std::shared_ptr<void>& context,
                     uint32_t bytes);
    bool matchDownload(const std::shared_ptr<EndPointAdapter>& endpoint, const std::shared_ptr<void>& context,
                       uint32_t bytes);

    void setAnswer(bool matches);
    // The latest queries, oldest first.
    std::vector<Query> getQueries() const;
    static constexpr size_t kKeptQueries = 64;

private:
    bool record(bool upload, const std::shared_ptr<EndPointAdapter>& endpoint, uint32_t bytes);

    bool m_matches = false;
    std::vector<Query> m_queries;
    mutable std::mutex m_mutex;
};

}  // namespace hxproxy
