// What the relay stream tests share: the recorded order of handlers and
// REPORT_USE_TLS_FAILED reports, the configured server names and trust
// anchor, and a bounded run of the client's event loop.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/common/clientConfigure.h"
#include "engine/config/acc_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/eventUpLoad.h"
#include "tests/support/ioPump.h"

namespace hxtest {

// Handlers and the event sink write into one timeline, so a test sees
// which came first.
class Timeline {
public:
    Timeline() {
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t type, const std::string& name, const std::string& text) {
                m_entries.push_back("report");
                m_reports.push_back({type, name, text});
            },
            nullptr, this);
    }
    ~Timeline() { hxproxy::EventUpLoad::instance()->clearSinksOf(this); }

    struct Report {
        uint32_t type;
        std::string name;
        std::string text;
    };

    void mark(const std::string& what) { m_entries.push_back(what); }
    const std::vector<std::string>& entries() const { return m_entries; }
    const std::vector<Report>& reports() const { return m_reports; }

private:
    std::vector<std::string> m_entries;
    std::vector<Report> m_reports;
};

// A fresh acceleration record whose server-name set is exactly `names`.
inline void setServerNames(const std::vector<std::string>& names) {
    nlohmann::json doc = {{"client", {{"eventId", 1}}}, {"SNI", names}};
    // The registry takes the acceleration record before the sections this
    // short document lacks.
    hxproxy::ConfigManagerAgg::instance()->parse(doc.dump());
    auto acc = hxproxy::ConfigManagerAgg::instance()->getAccVO();
    ASSERT_NE(acc, nullptr);
    ASSERT_EQ(acc->getSniVO()->getSniSet(), std::set<std::string>(names.begin(), names.end()));
}

inline std::set<std::string> serverNames() {
    return hxproxy::ConfigManagerAgg::instance()->getAccVO()->getSniVO()->getSniSet();
}

// Sets the trust anchor for the test's lifetime.
class TrustAnchor {
public:
    explicit TrustAnchor(const std::string& file)
        : m_previous(hxproxy::ClientConfigure::instance()->m_tlsCaFile) {
        hxproxy::ClientConfigure::instance()->m_tlsCaFile = file;
    }
    ~TrustAnchor() { hxproxy::ClientConfigure::instance()->m_tlsCaFile = m_previous; }

private:
    std::string m_previous;
};

// Runs the loop until `done` holds or the (generous) limit passes.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    return runIoUntil(io, done, limit, std::chrono::milliseconds(20));
}


// The report a failed TLS stream raises, as the sink receives it.
inline std::string reportText(int errorCode, const std::string& message, int code, const std::string& sni) {
    std::string text = R"({"eventName":"REPORT_USE_TLS_FAILED","errorCode":)" + std::to_string(errorCode) +
                       R"(,"errorMessage":)" + nlohmann::json(message).dump() + R"(,"KRErrorCode":)" +
                       std::to_string(code);
    if (!sni.empty()) text += R"(,"SNI":)" + nlohmann::json(sni).dump();
    return text + "}";
}

}  // namespace hxtest
