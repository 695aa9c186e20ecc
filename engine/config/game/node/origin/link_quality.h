/*
 * Stores a path's delay and its optional report lists as plain values. The delay-only constructor
 * leaves the count at 0, the type string empty and every list empty. The getters return copies, so
 * callers cannot change the stored figures. parseMultiLink sorts links by getDelay.
 */
#pragma once

// The quality figures a configuration reports for one multi-link path.

#include <cstdint>
#include <string>
#include <vector>

namespace hxproxy {

class LinkQuality {
public:
    // explicit stops a bare integer from turning into a LinkQuality by implicit conversion.
    explicit LinkQuality(uint32_t delay) : m_delay(delay) {}
    LinkQuality(uint32_t delay, uint32_t reportSc, const std::string& reportCalcLinkType,
                const std::vector<float>& reportFDes, const std::vector<float>& reportPls,
                const std::vector<float>& reportWs, const std::vector<bool>& reportSs)
        : m_delay(delay),
          m_reportSc(reportSc),
          m_reportCalcLinkType(reportCalcLinkType),
          m_reportFDes(reportFDes),
          m_reportPls(reportPls),
          m_reportWs(reportWs),
          m_reportSs(reportSs) {}

    uint32_t getDelay() const { return m_delay; }
    uint32_t getReportSc() const { return m_reportSc; }
    std::string getReportCalcLinkType() const { return m_reportCalcLinkType; }
    std::vector<float> getReportFDes() const { return m_reportFDes; }
    std::vector<float> getReportPls() const { return m_reportPls; }
    std::vector<float> getReportWs() const { return m_reportWs; }
    std::vector<bool> getReportSs() const { return m_reportSs; }

private:
    uint32_t m_delay = 0;
    uint32_t m_reportSc = 0;
    std::string m_reportCalcLinkType;
    std::vector<float> m_reportFDes;
    std::vector<float> m_reportPls;
    std::vector<float> m_reportWs;
    std::vector<bool> m_reportSs;
};

}  // namespace hxproxy
