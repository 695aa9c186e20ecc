// UDP fragment reassembly, written once for both families
// (packet.h: udpFragment/udpPacket/packetManager for the tunnels,
// hopPacket.h: HopUdpFragment/HopUdpPacket/HopPacketManager for the
// multi-link link). A Tag type keeps the two families distinct.
//
// A fragment whose sender differs from its packet's is
// dropped, and a packet older than the manager's maximum age is discarded
// before a new fragment of its id joins it, so that stale fragments of an
// earlier turn of the id never complete a packet.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/common/sockaddrUnion.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy::fragment {

// Monotonic milliseconds; injectable so that tests run in virtual time.
using Clock = std::function<uint64_t()>;

inline uint64_t steadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

using FragmentSpan = std::pair<const unsigned char*, size_t>;

template <typename Tag>
class BasicFragment {
public:
    BasicFragment(const unsigned char* data, size_t length)
        : m_data(length ? new unsigned char[length] : nullptr), m_length(length) {
        if (length) std::memcpy(m_data.get(), data, length);
    }
    virtual ~BasicFragment() = default;
    BasicFragment(const BasicFragment&) = delete;
    BasicFragment& operator=(const BasicFragment&) = delete;

    const unsigned char* getData() const { return m_data.get(); }
    size_t getLength() const { return m_length; }

private:
    std::unique_ptr<unsigned char[]> m_data;
    size_t m_length;
};

template <typename Tag>
class BasicPacket {
public:
    using Fragment = BasicFragment<Tag>;
    static constexpr size_t kSenderBytes = 28;
    static constexpr size_t kDefaultFragmentSize = 1024;

    BasicPacket(const void* sender, uint32_t senderLength, uint64_t createdMs = 0)
        : m_senderLength(senderLength), m_createdMs(createdMs) {
        const size_t n = std::min<size_t>(senderLength, kSenderBytes);
        if (n && sender) std::memcpy(m_sender.data(), sender, n);
    }
    virtual ~BasicPacket() = default;

    // Stores a copy as fragment `index` (a repeated index overwrites); true
    // once the last fragment has arrived and slots 0..lastIndex are filled.
    bool addFragment(const unsigned char* data, size_t length, uint8_t index, bool last) {
        auto fragment = std::make_shared<Fragment>(data, length);
        if (index >= m_fragments.size()) m_fragments.resize(static_cast<size_t>(index) + 1);
        m_fragments[index] = std::move(fragment);
        if (last) m_lastIndex = index;
        if (m_lastIndex < 0) return false;
        for (int32_t i = 0; i <= m_lastIndex; ++i) {
            if (!m_fragments[static_cast<size_t>(i)]) return false;
        }
        return true;
    }

    int32_t getFragmentCount() const { return m_lastIndex + 1; }

    // Pair i = fragment i's data and length; -1 when the slot count is not n.
    int getBuffers(FragmentSpan* out, size_t n) const {
        if (m_fragments.size() != n) return -1;
        for (size_t i = 0; i < n; ++i) {
            if (m_fragments[i]) {
                out[i] = {m_fragments[i]->getData(), m_fragments[i]->getLength()};
            } else {
                HXLOG_DEBUG("invalid fragment index %d fragments %d\r\n", static_cast<int>(i),
                            static_cast<int>(n));
                out[i] = {nullptr, 0};
            }
        }
        return 0;
    }

    // Appends the fragments in index order to `out` (the transport's join);
    // false, with `out` unchanged, when getBuffers would fail or a slot is empty.
    bool gatherInto(BufferType<unsigned char>& out) const {
        const int32_t count = getFragmentCount();
        if (count <= 0 || m_fragments.size() != static_cast<size_t>(count)) return false;
        size_t total = 0;
        for (const auto& f : m_fragments) {
            if (!f) return false;
            total += f->getLength();
        }
        unsigned char* dst = out.write_alloc(total);
        for (const auto& f : m_fragments) {
            if (f->getLength()) std::memcpy(dst, f->getData(), f->getLength());
            dst += f->getLength();
        }
        return true;
    }

    const std::vector<std::shared_ptr<Fragment>>& getFragments() const { return m_fragments; }

    // Cuts a payload into fragments of `fragmentSize` bytes (1024 when 0).
    void split(const unsigned char* data, size_t length, size_t fragmentSize) {
        const size_t size = fragmentSize ? fragmentSize : kDefaultFragmentSize;
        const size_t count = (length + size - 1) / size;
        m_fragments.resize(count);
        for (size_t i = 0; i < count; ++i) {
            const size_t begin = i * size;
            const size_t end = std::min(begin + size, length);
            m_fragments[i] = std::make_shared<Fragment>(data + begin, end - begin);
        }
    }

    bool sameSender(const void* sender, uint32_t senderLength) const {
        if (senderLength != m_senderLength) return false;
        const size_t n = std::min<size_t>(senderLength, kSenderBytes);
        return n == 0 || (sender && std::memcmp(m_sender.data(), sender, n) == 0);
    }

    int32_t lastIndex() const { return m_lastIndex; }
    const uint8_t* sender() const { return m_sender.data(); }
    uint32_t senderLength() const { return m_senderLength; }
    uint64_t createdMs() const { return m_createdMs; }

private:
    std::vector<std::shared_ptr<Fragment>> m_fragments;
    int32_t m_lastIndex = -1;
    std::array<uint8_t, kSenderBytes> m_sender{};
    uint32_t m_senderLength;
    uint64_t m_createdMs;
};

template <typename Tag>
class BasicPacketManager {
public:
    using Packet = BasicPacket<Tag>;
    using PacketPtr = std::shared_ptr<Packet>;
    static constexpr size_t kSlots = 256;
    static constexpr uint64_t kDefaultMaxAgeMs = 2000;

    explicit BasicPacketManager(Clock clock = {}, uint64_t maxAgeMs = kDefaultMaxAgeMs)
        : m_clock(clock ? std::move(clock) : Clock(steadyMs)), m_maxAgeMs(maxAgeMs) {}
    virtual ~BasicPacketManager() = default;
    BasicPacketManager(const BasicPacketManager&) = delete;
    BasicPacketManager& operator=(const BasicPacketManager&) = delete;

    // The completed packet, or null while it is incomplete (or when the
    // fragment was dropped because another sender owns the id's packet).
    PacketPtr addFragment(const void* sender, uint32_t senderLength, const unsigned char* data, size_t length,
                          uint8_t id, uint8_t index, bool last) {
        const uint64_t now = m_clock();
        PacketPtr& slot = m_slots[id];
        if (slot && now - slot->createdMs() > m_maxAgeMs) slot.reset();  // an earlier turn of the id
        if (!slot) {
            slot = std::make_shared<Packet>(sender, senderLength, now);
        } else if (!slot->sameSender(sender, senderLength)) {
            return nullptr;
        }
        PacketPtr done;
        if (slot->addFragment(data, length, index, last)) done = std::move(slot);
        for (unsigned back = 3; back <= 5; ++back) m_slots[static_cast<uint8_t>(id - back)].reset();
        return done;
    }

    PacketPtr addFragment(const sockaddr_union& sender, const unsigned char* data, size_t length, uint8_t id,
                          uint8_t index, bool last) {
        return addFragment(sender.bytes, sizeof(sender.bytes), data, length, id, index, last);
    }

    const PacketPtr& slot(uint8_t id) const { return m_slots[id]; }
    uint64_t maxAgeMs() const { return m_maxAgeMs; }
    // Drops every packet still waiting for fragments.
    void clear() {
        for (PacketPtr& slot : m_slots) slot.reset();
    }

private:
    std::array<PacketPtr, kSlots> m_slots{};
    Clock m_clock;
    uint64_t m_maxAgeMs;
};

}  // namespace hxproxy::fragment
