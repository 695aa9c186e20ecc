#include "engine/config/game/ping_traffic_matcher/ping_traffic_matcher_vo.h"

#include "engine/flow/endPointAdapter.h"

namespace hxproxy {

bool PingTrafficMatcherVO::matchUpload(const std::shared_ptr<EndPointAdapter>& endpoint,
                                       const std::shared_ptr<void>&, uint32_t bytes) {
    return record(true, endpoint, bytes);
}

bool PingTrafficMatcherVO::matchDownload(const std::shared_ptr<EndPointAdapter>& endpoint,
                                         const std::shared_ptr<void>&, uint32_t bytes) {
    return record(false, endpoint, bytes);
}

bool PingTrafficMatcherVO::record(bool upload, const std::shared_ptr<EndPointAdapter>& endpoint,
                                  uint32_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queries.size() >= kKeptQueries) m_queries.erase(m_queries.begin());
    m_queries.push_back({upload, endpoint ? endpoint->toString() : std::string(), bytes});
    return m_matches;
}

void PingTrafficMatcherVO::setAnswer(bool matches) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_matches = matches;
}

std::vector<PingTrafficMatcherVO::Query> PingTrafficMatcherVO::getQueries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queries;
}

}  // namespace hxproxy
