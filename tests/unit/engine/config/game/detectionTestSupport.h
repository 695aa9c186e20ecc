/*
 * Builds the inputs the game detection tests feed to their detectors and captures what the
 * detectors upload. payloadOf, countingPayload and flowTo make the buffers and endpoints, and
 * gameDocument with documentOf makes the parsed configuration. MessageRecorder installs an upload
 * sink on the EventUpLoad singleton, keyed by its own address, together with a ReportIdentity
 * source. It removes both when destroyed, so it must outlive the detector calls whose uploads a
 * test checks.
 */
#pragma once

// Payloads, flow endpoints, configuration documents and a recorder of the
// messages the game detectors upload.

#include <rapidjson/document.h>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/flow/reportIdentity.h"

namespace hxtest {

inline hxproxy::BufferPtr payloadOf(const std::vector<uint8_t>& bytes) {
    // The buffer is sized to exactly the bytes written, with the size narrowed to uint32_t.
    hxproxy::BufferPtr buffer = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

inline hxproxy::BufferPtr payloadOf(std::initializer_list<uint8_t> bytes) {
    return payloadOf(std::vector<uint8_t>(bytes));
}

// `size` bytes counting up from `first`.
inline hxproxy::BufferPtr countingPayload(size_t size, uint8_t first = 0) {
    std::vector<uint8_t> bytes(size);
    // Bytes wrap through the uint8_t cast: size 3 starting at 254 gives fe ff 00.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return payloadOf(bytes);
}

// A buffer object without storage.
inline hxproxy::BufferPtr storagelessPayload() {
    return hxproxy::BufferPtr(new hxproxy::BufferAllocated());
}

inline std::shared_ptr<hxproxy::EndPointAdapter> flowTo(const std::string& address, uint16_t port,
                                                        uint8_t protocol = 17,
                                                        const std::string& tag = "tunnel",
                                                        const std::string& process = "") {
    // The two trailing false flags are passed as given. The process name is set afterwards because
    // the constructor does not take one.
    auto endpoint = std::make_shared<hxproxy::EndPointAdapter>(boost::asio::ip::make_address_v4(address),
                                                               port, protocol, tag, false, false);
    endpoint->m_processName = process;
    return endpoint;
}

inline rapidjson::Document documentOf(const std::string& text) {
    rapidjson::Document doc;
    // No error check is made, so malformed text leaves a document with rapidjson's parse error
    // set.
    doc.Parse(text.c_str(), text.size());
    return doc;
}

// The game document with `sections` inside customProfile.hxproxy_game_config
// and `extra` members at its root.
inline std::string gameDocument(const std::string& sections, const std::string& extra = "") {
    return R"({"customProfile":{"hxproxy_game_config":{)" + sections + "}}" +
           (extra.empty() ? "" : "," + extra) + "}";
}

// Records uploaded messages ("NAME TEXT") for its life; also names the
// reports' product line and user.
class MessageRecorder {
public:
    MessageRecorder() {
        // Each upload is stored as the name, a space and the text, under the lock; the callback's
        // first argument is not used.
        hxproxy::EventUpLoad::instance()->setSinks(
            [this](uint32_t, const std::string& name, const std::string& text) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_messages.push_back(name + " " + text);
            },
            {}, this);
        hxproxy::ReportIdentity::setSource([] { return hxproxy::ReportIdentity{"pl-test", "player1"}; });
    }
    ~MessageRecorder() {
        hxproxy::EventUpLoad::instance()->clearSinksOf(this);
        hxproxy::ReportIdentity::setSource({});
    }
    // Returns a copy taken under the lock, so callers can read it while uploads continue.
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        // Counts the messages that contain the text, not the occurrences within one message.
        for (const auto& message : messages()) n += message.find(text) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

}  // namespace hxtest
