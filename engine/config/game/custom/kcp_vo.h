#pragma once

// A game's KCP settings: whether KCP is used, and how many copies of each
// packet are sent, fixed or adapted to measured delay variance and loss.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/config/game/custom/kcp_dup_ruler_vo.h"

namespace hxproxy {

class KcpVO {
public:
    using Rulers = std::vector<std::shared_ptr<KcpDupRulerVo>>;
    // Wall-clock seconds since the Unix epoch.
    using Clock = std::function<uint32_t()>;

    // Rulers are tried in the order given.
    KcpVO(bool enableKcp, bool enableKcpFully, uint8_t fixedDup, const Rulers& rulers,
          int32_t kcpAliveDeadline);

    bool isEnableKcp() const { return m_enableKcp; }
    bool isEnableKcpFully() const { return m_enableKcpFully; }
    bool isStable() const;
    uint32_t getDup() const;
    void updateDup(const std::string& operations);
    static bool parseOperations(const std::string& operations, float& delayVariance, float& lostRate);

    int32_t getKcpAliveDeadline() const { return m_kcpAliveDeadline; }
    uint8_t getFixedDup() const { return m_fixedDup; }
    const Rulers& getRulers() const { return m_rulers; }
    uint32_t getElapsed() const { return m_elapsed.load(); }

    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    uint32_t now() const;

    const bool m_enableKcp;
    const bool m_enableKcpFully;
    const uint8_t m_fixedDup;
    // Read by the KCP client and sessions on other threads while updateDup writes.
    std::atomic<uint8_t> m_adaptiveDup{1};
    const Rulers m_rulers;
    const int32_t m_kcpAliveDeadline;
    std::atomic<uint32_t> m_elapsed{0};
    uint32_t m_firstTime = 0;
    std::atomic<bool> m_stable{true};
    Clock m_clock;
    // Two components feed measurements; keep each update whole.
    std::mutex m_updateMutex;
};

}  // namespace hxproxy
