// Recording partners of the packet path: a delegator, a control object and a
// packet device that keep what reaches them, and ICMP echo helpers.
#pragma once

#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/client/inputManager.h"
#include "engine/client/intermediary.h"
#include "engine/common/bufferManager.h"
#include "engine/session/dataProcessDelegator.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/control/controlBase.h"
#include "tests/support/icmpEcho.h"

namespace hxtest {

using Bytes = std::vector<uint8_t>;

// Allocates a buffer of exactly bytes.size() and writes the whole vector into it, so the buffer's
// readable span equals the input.
inline hxproxy::BufferPtr bufferOf(const Bytes& bytes) {
    hxproxy::BufferPtr buffer = hxproxy::newBuffer(static_cast<uint32_t>(bytes.size()));
    buffer->write(bytes.data(), bytes.size());
    return buffer;
}

// Copies the string's characters as raw bytes, without a terminating zero, and then uses the byte
// overload.
inline hxproxy::BufferPtr bufferOf(const std::string& text) {
    return bufferOf(Bytes(text.begin(), text.end()));
}

inline Bytes bytesOf(const hxproxy::BufferPtr& buffer) {
    // A null buffer yields an empty vector instead of being dereferenced. Otherwise the bytes from
    // c_data to c_data_end are copied.
    return buffer ? Bytes(buffer->c_data(), buffer->c_data_end()) : Bytes();
}

// An IPv4 packet with a 20-byte header and the given protocol and payload.
inline Bytes ipv4Packet(uint8_t protocol, const Bytes& payload, const uint8_t src[4] = nullptr,
                        const uint8_t dst[4] = nullptr) {
    // These static addresses are used when the caller passes null for src or dst.
    static const uint8_t defaultSrc[4] = {10, 10, 10, 2};
    static const uint8_t defaultDst[4] = {6, 6, 6, 6};
    Bytes p(20, 0);
    // 0x45 means version 4 with a header length of 5 words, which is 20 bytes.
    p[0] = 0x45;
    // The total length covers header plus payload and is stored big-endian in bytes 2 and 3. For
    // example, a 12-byte payload gives 32, stored as 0x00 0x20.
    const size_t total = 20 + payload.size();
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    // TTL 64 goes in byte 8 and the protocol number in byte 9.
    p[8] = 64;
    p[9] = protocol;
    std::memcpy(&p[12], src ? src : defaultSrc, 4);
    std::memcpy(&p[16], dst ? dst : defaultDst, 4);
    // The checksum is computed while bytes 10 and 11 are still zero, and over the 20-byte header
    // only. The payload is appended afterwards, so it is not included.
    const uint16_t sum = inetChecksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Builds an 8-byte UDP header with big-endian ports, a length of 8 plus the data size, and a zero
// checksum. For example, 4 data bytes give length 12.
inline Bytes udpPayload(uint16_t srcPort, uint16_t dstPort, const Bytes& data) {
    Bytes u = {uint8_t(srcPort >> 8),
               uint8_t(srcPort),
               uint8_t(dstPort >> 8),
               uint8_t(dstPort),
               uint8_t((8 + data.size()) >> 8),
               uint8_t(8 + data.size()),
               0,
               0};
    u.insert(u.end(), data.begin(), data.end());
    return u;
}

// recvFromTun appends under mutex, so a test must hold the same mutex when reading received,
// storage or kept. The other overrides record without locking.
class RecordingDelegator : public hxproxy::DataProcessDelegator {
public:
    void recvFromTun(hxproxy::BufferPtr packet) override {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(bytesOf(packet));
        // The raw pointer lets a test check whether the delegator saw the very buffer object that
        // was sent, not a copy.
        storage.push_back(packet.get());
        // Holding the shared pointer keeps the buffer alive and readable after the call returns.
        if (keep) kept.push_back(packet);
        // Echoing needs echo set, a non-null packet, a successful makeEchoReply on it and an
        // intermediary. The same buffer is then moved to the intermediary as a packet for the
        // device, tagged with gameId.
        if (echo && packet && makeEchoReply(*packet) && m_intermediary) {
            m_intermediary->onTunMessage(hxproxy::TunMessageType::kPacketToDevice, std::move(packet), gameId);
        }
    }
    bool copiesTunPackets() const override { return copies; }
    void initial(uint32_t id) override {
        ++initials;
        initialGameId = id;
        // The call is counted and its id stored before the throw, so a test can see the attempt
        // even when initialError makes it fail.
        if (!initialError.empty()) throw std::runtime_error(initialError);
    }
    void deInitial() override { ++deInitials; }
    bool setDivertOption(const std::string& operations) override {
        options.push_back(operations);
        return true;
    }
    void closeGameIcmpSessions(uint32_t id) override { icmpResets.push_back(id); }
    void switchBasicFlow(bool on) override { basicFlow.push_back(on); }
    void changeNetwork() override { ++networkChanges; }
    // Counts each call and answers with takesTunUp.
    bool tunConnected() override {
        ++tunUps;
        return takesTunUp;
    }
    // Keeps a copy of every packet it is asked to classify, and answers every call with the same
    // tag.
    std::string checkDataHost(const uint8_t* data, uint32_t length) override {
        classified.emplace_back(data, data + length);
        return tag;
    }
    bool hasIntermediary() const { return static_cast<bool>(m_intermediary); }

    std::mutex mutex;
    std::vector<Bytes> received;
    std::vector<const void*> storage;  // the buffer object of each packet
    std::vector<hxproxy::BufferPtr> kept;
    std::vector<std::string> options;
    std::vector<uint32_t> icmpResets;  // the game of each ICMP reset
    std::vector<bool> basicFlow;
    std::vector<Bytes> classified;
    std::string tag;
    std::string initialError;
    bool echo = false;
    bool copies = false;  // declares that it only copies (echo and keep change or keep)
    bool keep = false;
    uint32_t gameId = 0;
    uint32_t initialGameId = 0;
    bool takesTunUp = false;
    int initials = 0, deInitials = 0, networkChanges = 0, tunUps = 0;
};

// Answers pause and resume with true and isConnected with connected, and records each buffer it is
// handed as bytes in its own list.
class RecordingControl : public hxproxy::ControlBase {
public:
    void stop() override { ++stops; }
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    bool isConnected() override { return connected; }
    void tunConnected(const hxproxy::BufferPtr& buffer) override { ups.push_back(bytesOf(buffer)); }
    void tunError(const hxproxy::BufferPtr& buffer) override { errors.push_back(bytesOf(buffer)); }
    void tunReceive(hxproxy::BufferPtr buffer) override { packets.push_back(bytesOf(buffer)); }
    void setIs4G(bool on) override { is4G.push_back(on); }
    // Returns null, so no transport is created. asked records the request as the protocol, a colon
    // and the destination's endpoint type.
    std::shared_ptr<hxproxy::OutputTransportBase> createTcpTransport(hxproxy::EndPointAdapter dst,
                                                                     hxproxy::EndPointAdapter) override {
        asked.push_back("tcp:" + dst.getEndPointType());
        return nullptr;
    }
    std::shared_ptr<hxproxy::OutputTransportBase> createUdpTransport(hxproxy::EndPointAdapter dst,
                                                                     hxproxy::EndPointAdapter) override {
        asked.push_back("udp:" + dst.getEndPointType());
        return nullptr;
    }
    std::shared_ptr<hxproxy::OutputTransportBase> createIcmpTransport(hxproxy::EndPointAdapter dst,
                                                                      hxproxy::EndPointAdapter) override {
        asked.push_back("icmp:" + dst.getEndPointType());
        return nullptr;
    }

    bool connected = true;
    int stops = 0;
    std::vector<Bytes> ups, errors, packets;
    std::vector<bool> is4G;
    std::vector<std::string> asked;
};

// Records each start flag and sent packet; start answers with startResult.
class RecordingInput : public hxproxy::InputBase {
public:
    bool start(bool flag) override {
        startFlags.push_back(flag);
        return startResult;
    }
    void stop() override { ++stops; }
    void send(hxproxy::BufferPtr packet) override { sent.push_back(bytesOf(packet)); }

    bool startResult = true;
    std::vector<bool> startFlags;
    int stops = 0;
    std::vector<Bytes> sent;
};

}  // namespace hxtest
