/*
 * Formats printf-style lines and passes them to one shared spdlog logger, which can be swapped or
 * cleared while other threads write. The init functions are counted, and only the first one since
 * start or since shutdown creates the logger, so the callback or path given to any later one is
 * ignored. Every reader takes its own copy of the logger pointer through atomic_load, so shutdown
 * can clear the pointer while a writer still finishes its line with the copy it holds. Each line
 * is flushed before the call returns.
 */
#include "engine/log/nuvixLog.h"

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "engine/log/callbackSink.h"

namespace hxproxy {

namespace {
// vsnprintf cuts longer lines to 4095 characters and still ends them with a terminator.
constexpr size_t kLineBufferSize = 4096;
}

void NuvixLog::write(int level, const char* fmt, va_list args) {
    char buffer[kLineBufferSize] = {};
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    // Lines may be logged while another thread shuts the facility down.
    std::shared_ptr<spdlog::logger> logger = std::atomic_load(&m_logger);
    if (!logger) return;
    // The newline is part of the message text itself, so the logger only has to add its own
    // pattern, if any.
    logger->log(static_cast<spdlog::level::level_enum>(level), "{}\n", static_cast<const char*>(buffer));
    // Flushing every line means a line has reached its file or callback before the log call
    // returns, at the cost of one flush per line.
    logger->flush();
}

// The file and line arguments are dropped. The early check skips vsnprintf when no logger is
// installed, and write checks again because the logger can vanish in between.
#define HX_DEFINE_LEVEL_FUNCTION(name, level)                          \
    void NuvixLog::name(const char*, unsigned, const char* fmt, ...) { \
        if (!std::atomic_load(&m_logger)) return;                      \
        va_list args;                                                  \
        va_start(args, fmt);                                           \
        write(level, fmt, args);                                       \
        va_end(args);                                                  \
    }

HX_DEFINE_LEVEL_FUNCTION(error, spdlog::level::err)
HX_DEFINE_LEVEL_FUNCTION(warn, spdlog::level::warn)
HX_DEFINE_LEVEL_FUNCTION(info, spdlog::level::info)
HX_DEFINE_LEVEL_FUNCTION(debug, spdlog::level::debug)
HX_DEFINE_LEVEL_FUNCTION(trace, spdlog::level::trace)

#undef HX_DEFINE_LEVEL_FUNCTION

void NuvixLog::init(const LineCallback& callback) {
    // With a count of 0 the logger is created, and every call raises the count. A second init with
    // another callback therefore keeps the first one's sink.
    if (m_initCount.load() == 0) createLogger("", callback, kCallback);
    ++m_initCount;
}

void NuvixLog::initFile(const std::string& path) {
    if (m_initCount.load() == 0) createLogger(path, nullptr, kRotatingFile);
    ++m_initCount;
}

void NuvixLog::initDefault() {
    // kNone creates nothing, so m_logger stays null and lines are dropped. The count still rises,
    // which keeps later init calls from installing a logger.
    if (m_initCount.load() == 0) createLogger("", nullptr, kNone);
    ++m_initCount;
}

std::shared_ptr<spdlog::logger> NuvixLog::createCallbackLogger(const std::string& name,
                                                               const LineCallback& callback) {
    // The _mt sink holds a mutex around sink_it_, so concurrent lines reach the callback one at a
    // time.
    auto sink = std::make_shared<spdlog::sinks::callback_sink_mt>(callback);
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    // register_logger throws spdlog_ex when a logger of that name is already registered, and
    // createLogger catches it.
    spdlog::register_logger(logger);
    return logger;
}

std::shared_ptr<spdlog::logger> NuvixLog::createLogger(const std::string& path, const LineCallback& callback,
                                                       int kind) {
    std::shared_ptr<spdlog::logger> result;
    try {
        switch (kind) {
            case kRotatingFile:
                // Files grow to 1048576 bytes, and one rotated file is kept beside the current
                // one.
                result = spdlog::rotating_logger_mt("rotating", path, 1048576, 1);
                break;
            case kDailyFile:
                // A new file is started each day at hour 2, minute 30.
                result = spdlog::daily_logger_mt("daily", path, 2, 30);
                break;
            case kCallback:
                result = createCallbackLogger("proxy", callback);
                break;
            default:
                break;
        }
        // spdlog::set_level applies to every registered logger, not only this one.
        if (result) setLevel(spdlog::level::info);
    } catch (const spdlog::spdlog_ex& e) {
        // On failure m_logger is set to null below, so lines are dropped rather than thrown.
        std::cout << "Log init failed: " << e.what() << std::endl;
        result.reset();
    }
    // createLogger replaces any existing logger regardless of the init count.
    std::atomic_store(&m_logger, result);
    return result;
}

void NuvixLog::setLevel(int level) {
    spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
    m_level = level;
}

int NuvixLog::parseLevel(const std::string& name) {
    // The comparison is case-sensitive: "warn" falls through to info. TRACE is lowered to debug.
    if (name == "TRACE" || name == "DEBUG") return spdlog::level::debug;
    if (name == "INFO") return spdlog::level::info;
    if (name == "WARN") return spdlog::level::warn;
    if (name == "ERROR" || name == "ERR" || name == "FATAL") return spdlog::level::err;
    return spdlog::level::info;
}

void NuvixLog::shutdown() {
    // Resetting the count lets the next init create a fresh logger, and drop_all frees the
    // registered names so "proxy" can be registered again without throwing.
    m_initCount.store(0);
    std::atomic_store(&m_logger, std::shared_ptr<spdlog::logger>());
    spdlog::drop_all();
}

}  // namespace hxproxy
