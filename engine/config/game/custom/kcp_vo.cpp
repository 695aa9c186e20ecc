/*
 * Chooses how many copies KCP sends. updateDup parses a measurement JSON, tracks whether the link
 * has stayed stable, and stores the dup of the first ruler whose threshold is reached. getDup
 * picks between the fixed value, zero and that adaptive value. Updates run under a mutex, and the
 * values that readers poll are atomics.
 */
#include "engine/config/game/custom/kcp_vo.h"

#include <ctime>

#include "engine/config/game/game_json.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

// A float-range floating-point number, or an unsigned integer; else unchanged.
void readMeasure(const Value& v, float& out) {
    if (gamejson::isFloatValue(v)) {
        out = static_cast<float>(v.GetDouble());
    } else if (v.IsUint()) {
        out = static_cast<float>(v.GetUint());
    }
}

}  // namespace

KcpVO::KcpVO(bool enableKcp, bool enableKcpFully, uint8_t fixedDup, const Rulers& rulers,
             int32_t kcpAliveDeadline)
    : m_enableKcp(enableKcp),
      m_enableKcpFully(enableKcpFully),
      m_fixedDup(fixedDup),
      m_rulers(rulers),
      m_kcpAliveDeadline(kcpAliveDeadline) {}

// A clock set through setClock replaces time(), whose result is cut to 32 bits.
uint32_t KcpVO::now() const {
    return m_clock ? m_clock() : static_cast<uint32_t>(std::time(nullptr));
}

bool KcpVO::isStable() const {
    return m_fixedDup == 0 && m_stable.load();
}

// A non-zero fixed dup wins; with no rulers the answer is 0; otherwise it is the last adaptive
// value, which is 1 before any update.
uint32_t KcpVO::getDup() const {
    if (m_fixedDup != 0) return m_fixedDup;
    if (m_rulers.empty()) return 0;
    return m_adaptiveDup.load();
}

// Only the first operation typed "dup" is read. Parsing fails when that operation lacks either
// measure, and succeeds when a measure is of another kind, leaving that output unchanged.
bool KcpVO::parseOperations(const std::string& operations, float& delayVariance, float& lostRate) {
    rapidjson::Document doc;
    if (!gamejson::parseText(doc, operations.data(), operations.size()) || !doc.IsObject()) {
        HXLOG_ERROR("wrong json str:%s", operations.c_str());
        return false;
    }
    const Value* ops = gamejson::array(doc, "operations");
    if (!ops || ops->Empty()) return false;
    for (const auto& op : ops->GetArray()) {
        const Value* type = gamejson::string(op, "type");
        const Value* value = gamejson::member(op, "value");
        if (!type || !value || gamejson::text(*type) != "dup") continue;
        const Value* variance = gamejson::member(*value, "delayVariance");
        if (!variance) return false;
        readMeasure(*variance, delayVariance);
        const Value* lost = gamejson::member(*value, "lostRate");
        if (!lost) return false;
        readMeasure(*lost, lostRate);
        return true;
    }
    return false;
}

void KcpVO::updateDup(const std::string& operations) {
    float variance = 0.0f;
    float lostRate = 0.0f;
    // A failed parse, KCP off or an empty ruler list leaves the adaptive dup and the stability
    // state untouched.
    if (!parseOperations(operations, variance, lostRate) || !m_enableKcp || m_rulers.empty()) return;

    std::lock_guard<std::mutex> lock(m_updateMutex);
    const uint32_t current = now();
    // The first accepted update fixes the start from which elapsed is counted.
    if (m_firstTime == 0) m_firstTime = current;

    // Any loss, or a variance of 5 or more, clears the stable flag, and nothing here sets it back.
    if (lostRate != 0.0f || !(variance < 5.0f)) {
        HXLOG_DEBUG("unstable time:%u, lostRate:%f, variance:%f", m_elapsed.load(), lostRate, variance);
        m_stable.store(false);
    } else if (m_stable.load()) {
        m_elapsed.store(current - m_firstTime);
        if (static_cast<int32_t>(m_elapsed.load()) > m_kcpAliveDeadline) {
            HXLOG_DEBUG("stable time:%u, lostRate:%f, variance:%f", m_elapsed.load(), lostRate, variance);
        }
    }

    for (const auto& ruler : m_rulers) {
        // The first match wins: with rulers (10, 0.1, 3) then (5, 0.05, 2), variance 6 and loss
        // 0.02 miss the first and hit the second, giving dup 2.
        if (variance >= ruler->getDelayVariance() || lostRate >= ruler->getLostRate()) {
            const uint8_t dup = static_cast<uint8_t>(ruler->getDup());
            m_adaptiveDup.store(dup);
            HXLOG_DEBUG("set kcp dup:%d, delayVariance:%f, lostRate:%f", dup, variance, lostRate);
            return;
        }
    }
    // When no ruler is reached, the dup falls back to 1.
    m_adaptiveDup.store(1);
}

}  // namespace hxproxy
