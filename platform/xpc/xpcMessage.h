// Wire form of the helper's remote calls: a 4-byte big-endian length, then a
// UTF-8 JSON body. A request names the method and carries its arguments; a
// reply carries the one object the method answers. Bytes from the other side
// are decoded strictly: bounded lengths, bounded nesting, exact field kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hxplatform::xpc {

inline constexpr size_t kDefaultMaxMessage = 16 * 1024 * 1024;
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxMethodName = 128;

struct Request {
    uint64_t id = 0;
    std::string method;
    nlohmann::json args = nlohmann::json::array();
    bool wantsReply = true;
};

struct Reply {
    uint64_t id = 0;
    nlohmann::json value;  // null when error is set
    std::string error;     // "" for a normal answer
};

// The argument kinds an exported method takes, checked before dispatch.
enum class ArgKind { kText, kDictionary, kDictionaryOrNull };

struct MethodSpec {
    std::string name;
    std::vector<ArgKind> args;
};

// The exported interface: the only methods a connection may call.
class Interface {
public:
    explicit Interface(std::vector<MethodSpec> methods) : m_methods(std::move(methods)) {}
    const MethodSpec* find(std::string_view name) const;
    // Empty when the request fits the interface, else the reason.
    std::string check(const Request& request) const;

private:
    std::vector<MethodSpec> m_methods;
};

std::string encodeFrame(std::string_view body);
std::string encodeRequest(const Request& request);
std::string encodeReply(const Reply& reply);

// True when the JSON text nests arrays/objects no deeper than maxDepth
// (strings are skipped, so brackets inside them do not count).
bool depthWithin(std::string_view text, size_t maxDepth);

// Splits a byte stream into frame bodies.
class FrameDecoder {
public:
    enum class Status { kNeedMore, kFrame, kInvalid };

    explicit FrameDecoder(size_t maxMessage = kDefaultMaxMessage) : m_max(maxMessage) {}
    void feed(const char* data, size_t size) { m_buffer.append(data, size); }
    // kFrame moves the next body into `body`; kInvalid is final (length 0 or
    // above the limit).
    Status next(std::string& body);

private:
    size_t m_max;
    std::string m_buffer;
    size_t m_offset = 0;
    bool m_invalid = false;
};

std::optional<Request> decodeRequest(std::string_view body, std::string& error);
std::optional<Reply> decodeReply(std::string_view body, std::string& error);

}  // namespace hxplatform::xpc
