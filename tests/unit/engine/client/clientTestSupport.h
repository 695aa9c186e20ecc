// Shared pieces of the engine client's tests: a start document, a recorder of
// the front's events, a log capture and a control session driven by the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/flow/uploadEvent.h"
#include "engine/log/nuvixLog.h"
#include "engine/control/controlBase.h"
#include "tests/support/startDocument.h"

namespace hxtest {

// The front's event callback.
class EventRecorder {
public:
    hxproxy::UploadCallback callback() {
        return [this](hxproxy::UploadEvent& event) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
            m_changed.notify_all();
        };
    }
    std::vector<hxproxy::UploadEvent> named(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<hxproxy::UploadEvent> out;
        for (const auto& e : m_events)
            if (e.eventName == name) out.push_back(e);
        return out;
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& e : m_events) out.push_back(e.eventName);
        return out;
    }
    // Bounded wait for the n-th event of a name.
    bool waitFor(const std::string& name, size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            size_t n = 0;
            for (const auto& e : m_events) n += e.eventName == name;
            return n >= count;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<hxproxy::UploadEvent> m_events;
};

// Every log line of the process; the facility keeps its first callback.
class ProcessLogCapture {
public:
    static ProcessLogCapture& instance() {
        static ProcessLogCapture capture;
        return capture;
    }
    hxproxy::NuvixLog::LineCallback callback() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        };
    }
    std::string errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string out;
        for (const auto& line : m_lines)
            if (line.find("fail") != std::string::npos) out += line + "\n";
        return out;
    }
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& line : m_lines) n += line.find(text) != std::string::npos;
        return n;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A control object whose sign-in the test decides.
class TestControlSession : public hxproxy::ControlBase {
public:
    TestControlSession(hxproxy::clientSessionDelegator* delegator, boost::asio::io_context& io, uint32_t mode,
                       uint32_t gameId, bool connect)
        : m_delegator(delegator), m_work(boost::asio::make_work_guard(io)) {
        if (connect)
            boost::asio::post(io, [this, mode, gameId] {
                m_delegator->onSessionConnected(mode, gameId);
                stopsWhenReportReturned = stops.load();
            });
    }
    // Like a real session with its pending connect, it keeps the loop busy until stopped.
    void stop() override {
        ++stops;
        m_work.reset();
        if (throwOnStop) throw std::runtime_error("control session refuses to stop");
    }
    bool pause() override {
        ++pauses;
        return true;
    }
    bool resume(const std::string&) override {
        ++resumes;
        return true;
    }
    bool isConnected() override { return true; }

    std::atomic<int> stops{0}, pauses{0}, resumes{0};
    // Stops seen by the time the sign-in report returned; -1 before.
    std::atomic<int> stopsWhenReportReturned{-1};
    bool throwOnStop = false;

private:
    hxproxy::clientSessionDelegator* m_delegator;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
};

}  // namespace hxtest
