// The engine's log facility: printf-style lines at five levels, delivered
// synchronously to the "proxy" logger whose sink calls the front's callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/log/singleton.h"

namespace spdlog {
class logger;
}

namespace hxproxy {

// One instance per process is reached through Singleton and the HXLOG macros.
class NuvixLog {
public:
    using LineCallback = std::function<void(const std::string&)>;

    // None of the init functions picks kDailyFile; only a direct createLogger call does.
    enum Kind { kNone = 0, kRotatingFile = 1, kDailyFile = 2, kCallback = 3 };

    NuvixLog() = default;

    // In the format attribute, argument 4 is fmt, since the object counts as 1. The file and line
    // values are accepted but not written.
    void error(const char* file, unsigned line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void warn(const char* file, unsigned line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void info(const char* file, unsigned line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void debug(const char* file, unsigned line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void trace(const char* file, unsigned line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

    void init(const LineCallback& callback);
    void initFile(const std::string& path);
    void initDefault();

    // This is public and bypasses the init count, replacing the current logger.
    std::shared_ptr<spdlog::logger> createLogger(const std::string& path, const LineCallback& callback,
                                                 int kind);
    std::shared_ptr<spdlog::logger> createCallbackLogger(const std::string& name,
                                                         const LineCallback& callback);

    // This sets the global spdlog level; m_level only records the last value given.
    void setLevel(int level);
    int getLevel() const { return m_level; }
    static int parseLevel(const std::string& name);

    void shutdown();

    int initCount() const { return m_initCount.load(); }
    bool hasLogger() const { return std::atomic_load(&m_logger) != nullptr; }

private:
    void write(int level, const char* fmt, va_list args);

    std::shared_ptr<spdlog::logger> m_logger;
    std::atomic<int32_t> m_initCount{0};
    // 2 is spdlog's info, the level createLogger sets.
    int32_t m_level = 2;
};

}  // namespace hxproxy

// __FILE_NAME__ is the compiler's base-name form of __FILE__.
#define HX_LOG_AT(fn, ...) \
    ::hxproxy::Singleton<::hxproxy::NuvixLog>::instance()->fn(__FILE_NAME__, __LINE__, __VA_ARGS__)
#define HXLOG_ERROR(...) HX_LOG_AT(error, __VA_ARGS__)
#define HXLOG_WARN(...) HX_LOG_AT(warn, __VA_ARGS__)
#define HXLOG_INFO(...) HX_LOG_AT(info, __VA_ARGS__)
#define HXLOG_DEBUG(...) HX_LOG_AT(debug, __VA_ARGS__)
#define HXLOG_TRACE(...) HX_LOG_AT(trace, __VA_ARGS__)
