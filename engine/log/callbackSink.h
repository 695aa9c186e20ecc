// spdlog sink that hands each finished line to a callback (the helper's front).
#pragma once

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <mutex>
#include <string>

namespace spdlog::sinks {

template <typename Mutex>
class callback_sink final : public base_sink<Mutex> {
public:
    using Callback = std::function<void(const std::string&)>;

    explicit callback_sink(Callback callback) : m_callback(std::move(callback)) {
        // The engine's format already ends each message with a newline.
        this->formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern_time_type::local, "");
    }

protected:
    void sink_it_(const details::log_msg& msg) override {
        if (!m_callback) return;
        memory_buf_t formatted;
        this->formatter_->format(msg, formatted);
        formatted.push_back('\0');
        m_callback(std::string(formatted.data()));
    }
    void flush_() override {}

    void set_formatter_(std::unique_ptr<spdlog::formatter> sink_formatter) override {
        this->formatter_ = std::move(sink_formatter);
    }

private:
    Callback m_callback;
};

using callback_sink_mt = callback_sink<std::mutex>;
using callback_sink_st = callback_sink<details::null_mutex>;

}  // namespace spdlog::sinks
