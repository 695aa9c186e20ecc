/*
 * Builds the echo request as JSON carrying the time and IP, puts a 6-byte header in front of it
 * (three fixed bytes, the mode and a 16-bit length), then scrambles header and payload together.
 * check reads a reply by running the same framing and scrambling over a copy and comparing the
 * time it finds.
 */
#include "engine/ping/connectivityEcho.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/common/bufferManager.h"
#include "engine/common/json_util.h"
#include "engine/common/scramblePayload.h"

namespace proxyPing::connectivityEcho {

std::string requestText(uint32_t time, const std::string& ip) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.StartObject();
    writer.Key("time");
    writer.Uint(time);
    writer.Key("ip");
    writer.String(ip.data(), rapidjson::SizeType(ip.size()));
    writer.EndObject();
    return std::string(out.GetString(), out.GetSize());
}

void frameAndScramble(hxproxy::BufferPtr& buffer, uint32_t length) {
    uint8_t* header = buffer->prepend_alloc(kHeaderSize);
    header[0] = 0x00;
    header[1] = 0x6E;
    header[2] = 0x5D;
    header[3] = kMode;
    // The length is stored big-endian in 16 bits: 300 gives 0x01 0x2C, and a length of 70000 wraps
    // to 4464.
    header[4] = uint8_t(length >> 8);
    header[5] = uint8_t(length);
    hxproxy::scramblePayload(buffer);
}

hxproxy::BufferPtr buildFrame(const std::string& request) {
    auto buffer = hxproxy::newBuffer(uint32_t(request.size()));
    buffer->write(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    frameAndScramble(buffer, uint32_t(request.size()));
    return buffer;
}

Verdict check(std::span<const uint8_t> reply, uint32_t time, uint32_t requestLength) {
    // Descramble a copy behind a header of the request's length, as the
    // scrambler's key stream depends on it.
    auto copy = hxproxy::newBuffer(uint32_t(reply.size()));
    copy->write(reply.data(), reply.size());
    frameAndScramble(copy, requestLength);
    copy->advance(kHeaderSize);
    rapidjson::Document doc;
    const std::string_view text(reinterpret_cast<const char*>(copy->c_data()), copy->size());
    if (!hxproxy::json::parse(doc, text) || !doc.IsObject()) return Verdict::notJsonObject;
    uint32_t replyTime = 0;
    // A reply without a time leaves 0 here, which matches only a request whose time was 0.
    hxproxy::json::getUint(doc, "time", replyTime);
    return replyTime == time ? Verdict::success : Verdict::otherTime;
}

const char* messageOf(Verdict verdict) {
    switch (verdict) {
        case Verdict::success:
            return "";
        case Verdict::notJsonObject:
            return "unexpected json msg";
        case Verdict::otherTime:
            return "unexpected msg";
    }
    // Reached only by a value outside the three enumerators.
    return "";
}

std::string escapeJson(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace proxyPing::connectivityEcho
