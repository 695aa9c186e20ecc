/*
 * Writes the helper's log lines and makes log-safe copies of text. Each call formats its
 * arguments, then, under one mutex, hands the line to the installed sink or prints it on standard
 * error with a local timestamp, milliseconds and the process id. Masking copies text unchanged
 * except string values of secret keys.
 */
#include "helper/helperLog.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "engine/common/secret_mask.h"

namespace helper {

namespace {

std::mutex g_mutex;
std::function<void(const std::string&)> g_sink;

// End of the JSON string starting at text[begin] == '"': index of its closing
// quote, or npos.
size_t stringEnd(std::string_view text, size_t begin) {
    // The scan starts past the opening quote, and a backslash skips the character after it, so an
    // escaped quote does not end the string.
    for (size_t i = begin + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

size_t skipSpace(std::string_view text, size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

// "key" : "value" pairs anywhere in the text, whatever surrounds them.
std::string maskFragments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out.push_back(text[i++]);
            continue;
        }
        size_t keyEnd = stringEnd(text, i);
        if (keyEnd == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::string_view key = text.substr(i + 1, keyEnd - i - 1);
        out.append(text.substr(i, keyEnd - i + 1));
        i = keyEnd + 1;
        size_t colon = skipSpace(text, i);
        // Without a colon the quoted text was no key, so the scan resumes after it and copies any
        // whitespace through the plain path.
        if (colon >= text.size() || text[colon] != ':') continue;
        size_t value = skipSpace(text, colon + 1);
        if (value >= text.size() || text[value] != '"') continue;
        size_t valueEnd = stringEnd(text, value);
        if (valueEnd == std::string_view::npos) continue;
        out.append(text.substr(i, value - i));
        // Only string values are masked: a number or object after a secret key fails the quote
        // check above and is copied.
        if (hxproxy::isSecretKey(key))
            out.append("\"***\"");
        else
            out.append(text.substr(value, valueEnd - value + 1));
        i = valueEnd + 1;
    }
    return out;
}

}  // namespace

void setHelperLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = std::move(sink);
}

void helperLog(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // Measuring on a copy leaves args unused for the second call, which writes n characters plus
    // the closing zero into the string's buffer.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    va_end(args);

    std::lock_guard<std::mutex> lock(g_mutex);
    // The mutex is held while the sink runs, so a sink that logs again would deadlock.
    if (g_sink) {
        g_sink(text);
        return;
    }
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm local{};
    ::localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    // Microseconds divided by 1000 give three-digit milliseconds, so 45123 becomes ".045".
    std::fprintf(stderr, "%s.%03ld com.corvane.lumora.helper[%d] %s\n", stamp,
                 static_cast<long>(tv.tv_usec / 1000), static_cast<int>(::getpid()), text.c_str());
}

std::string maskSecrets(std::string_view text) {
    return maskFragments(text);
}

}  // namespace helper
