/*
 * Encodes and decodes the helper's length-prefixed JSON messages and checks requests against an
 * exported interface. FrameDecoder cuts bodies out of the byte stream. decodeRequest and
 * decodeReply pass each body through a depth pre-scan, a non-throwing parse and an object check.
 * They then reject any member outside a fixed set and require exact JSON kinds for each field.
 * Interface::check matches a decoded request's method name and argument kinds before dispatch.
 * Encoders build the object, dump it with invalid UTF-8 replaced, and prefix the big-endian
 * length.
 */
#include "platform/xpc/xpcMessage.h"

namespace hxplatform::xpc {

namespace {

using nlohmann::json;

std::string dumpSafe(const json& j) {
    // The replace handler turns invalid UTF-8 in strings into U+FFFD, so dumping does not throw on
    // bad text.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parseBody(std::string_view body, std::string& error) {
    // Depth is checked on the raw text first, so deeply nested input is rejected before the parser
    // descends into it.
    if (!depthWithin(body, kMaxDepth)) {
        error = "nested too deep";
        return std::nullopt;
    }
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    json j = json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded()) {
        error = "not JSON";
        return std::nullopt;
    }
    if (!j.is_object()) {
        error = "not an object";
        return std::nullopt;
    }
    return j;
}

bool readId(const json& j, uint64_t& id, std::string& error) {
    auto it = j.find("id");
    // "id":5 passes; -1, 5.0 and "5" all fail, since only non-negative integer literals parse as
    // unsigned.
    if (it == j.end() || !it->is_number_unsigned()) {
        error = "id missing or not an unsigned number";
        return false;
    }
    id = it->get<uint64_t>();
    return true;
}

bool onlyKeys(const json& j, std::initializer_list<const char*> allowed, std::string& error) {
    // One unknown member rejects the whole message; an empty object passes here but then fails
    // readId.
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = false;
        for (const char* k : allowed) known = known || it.key() == k;
        if (!known) {
            error = "unexpected member";
            return false;
        }
    }
    return true;
}

}  // namespace

const MethodSpec* Interface::find(std::string_view name) const {
    // Linear search; if two specs share a name, the first one wins.
    for (const auto& m : m_methods)
        if (m.name == name) return &m;
    return nullptr;
}

std::string Interface::check(const Request& request) const {
    const MethodSpec* spec = find(request.method);
    if (!spec) return "unknown method";
    // With spec {kText, kDictionaryOrNull}, ["a", null] passes, ["a"] gives "wrong argument count"
    // and ["a", 3] gives "argument 1 is not a dictionary".
    if (!request.args.is_array() || request.args.size() != spec->args.size()) return "wrong argument count";
    for (size_t i = 0; i < spec->args.size(); ++i) {
        const json& a = request.args[i];
        switch (spec->args[i]) {
            case ArgKind::kText:
                if (!a.is_string()) return "argument " + std::to_string(i) + " is not a text";
                break;
            case ArgKind::kDictionary:
                if (!a.is_object()) return "argument " + std::to_string(i) + " is not a dictionary";
                break;
            case ArgKind::kDictionaryOrNull:
                if (!a.is_object() && !a.is_null())
                    return "argument " + std::to_string(i) + " is not a dictionary";
                break;
        }
    }
    return {};
}

std::string encodeFrame(std::string_view body) {
    std::string out;
    out.reserve(body.size() + 4);
    // The size is cast to 32 bits and written most significant byte first: a 300-byte body is
    // prefixed 00 00 01 2C.
    uint32_t n = static_cast<uint32_t>(body.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(body);
    return out;
}

std::string encodeRequest(const Request& request) {
    json j = {{"id", request.id}, {"method", request.method}, {"args", request.args}};
    // "reply" is written only when false; decodeRequest treats an absent flag as true.
    if (!request.wantsReply) j["reply"] = false;
    return encodeFrame(dumpSafe(j));
}

std::string encodeReply(const Reply& reply) {
    json j = {{"id", reply.id}};
    // Exactly one of error and reply is written, even when value is null, which matches the rule
    // decodeReply enforces.
    if (!reply.error.empty())
        j["error"] = reply.error;
    else
        j["reply"] = reply.value;
    return encodeFrame(dumpSafe(j));
}

bool depthWithin(std::string_view text, size_t maxDepth) {
    size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Only brackets outside strings count. With maxDepth 64, the 65th nested opener
            // returns false. Stray closers at depth 0 are ignored, since balance is left to the
            // parser.
            if (++depth > maxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

FrameDecoder::Status FrameDecoder::next(std::string& body) {
    // Once the decoder is invalid, every later call returns kInvalid; it cannot recover.
    if (m_invalid) return Status::kInvalid;
    size_t available = m_buffer.size() - m_offset;
    if (available < 4) return Status::kNeedMore;
    const auto* p = reinterpret_cast<const unsigned char*>(m_buffer.data() + m_offset);
    size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    // A zero or oversized length is rejected as soon as the four header bytes arrive, before any
    // of its body is waited for.
    if (n == 0 || n > m_max) {
        m_invalid = true;
        return Status::kInvalid;
    }
    // m_offset is left unchanged, so the next call reads the same header again after more bytes
    // are fed.
    if (available - 4 < n) return Status::kNeedMore;
    body.assign(m_buffer, m_offset + 4, n);
    m_offset += 4 + n;
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    } else if (m_offset > 64 * 1024 && m_offset * 2 > m_buffer.size()) {
        m_buffer.erase(0, m_offset);
        m_offset = 0;
    }
    return Status::kFrame;
}

std::optional<Request> decodeRequest(std::string_view body, std::string& error) {
    auto j = parseBody(body, error);
    if (!j || !onlyKeys(*j, {"id", "method", "args", "reply"}, error)) return std::nullopt;
    Request r;
    if (!readId(*j, r.id, error)) return std::nullopt;
    auto m = j->find("method");
    // The method must be a non-empty string of at most kMaxMethodName bytes.
    if (m == j->end() || !m->is_string() || m->get_ref<const std::string&>().empty() ||
        m->get_ref<const std::string&>().size() > kMaxMethodName) {
        error = "method missing or malformed";
        return std::nullopt;
    }
    r.method = m->get<std::string>();
    auto a = j->find("args");
    if (a == j->end() || !a->is_array()) {
        error = "args missing or not an array";
        return std::nullopt;
    }
    r.args = std::move(*a);
    auto w = j->find("reply");
    if (w != j->end()) {
        if (!w->is_boolean()) {
            error = "reply flag not a boolean";
            return std::nullopt;
        }
        r.wantsReply = w->get<bool>();
    }
    return r;
}

std::optional<Reply> decodeReply(std::string_view body, std::string& error) {
    auto j = parseBody(body, error);
    if (!j || !onlyKeys(*j, {"id", "reply", "error"}, error)) return std::nullopt;
    Reply r;
    if (!readId(*j, r.id, error)) return std::nullopt;
    auto v = j->find("reply");
    auto e = j->find("error");
    // Both members present, or both absent, is rejected; "reply":null counts as present, so a null
    // answer is valid.
    if ((v == j->end()) == (e == j->end())) {
        error = "exactly one of reply and error expected";
        return std::nullopt;
    }
    if (e != j->end()) {
        if (!e->is_string() || e->get_ref<const std::string&>().empty()) {
            error = "error not a text";
            return std::nullopt;
        }
        r.error = e->get<std::string>();
    } else {
        r.value = std::move(*v);
    }
    return r;
}

}  // namespace hxplatform::xpc
