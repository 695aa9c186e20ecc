/*
 * Writes each log line under one mutex, either to a replaceable sink or to standard error with a
 * newline added. Replacing the sink takes the same mutex, so a line never meets a half-replaced
 * sink.
 */
#include "platform/appkit/nsLog.h"

#include <cstdio>
#include <mutex>

namespace appkit {
namespace {
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& logSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}
}  // namespace

void NSLog(const std::string& line) {
    std::lock_guard lock(logMutex());
    if (logSink()) {
        logSink()(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void setLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(logMutex());
    logSink() = std::move(sink);
}

}  // namespace appkit
