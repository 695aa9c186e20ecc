// The bookkeeping side of the damage meter: the five byte-pattern parsers,
// the player, summon and damage tables, the one-second tick and its report.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>

#include "engine/common/asioTimer.h"
#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"
#include "engine/flow/eventUpLoad.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

// On a tick a player gains a battle second when the last hit is under 1.101 s old, which is
// slightly over one tick, so a player hitting once a second keeps counting.
constexpr uint64_t kRecentHitMicros = 1'101'000;
// The total battle time gains a tick when anyone hit within the last 2 s.
constexpr uint64_t kBattleWindowMicros = 2'000'000;
constexpr int kTickInterval = 1024;  // one second of the engine's clock

// Accepts well-formed UTF-8 only. Lead bytes 0xc2–0xdf, 0xe0–0xef and 0xf0–0xf4 set the length,
// and every continuation byte must be 10xxxxxx. The decoded value rules out overlong forms,
// surrogates and values past 0x10ffff. C3 A9 decodes to 3 << 6 | 0x29 = 0xE9 and passes; E0 80 80
// decodes to 0, which is under 0x800, and fails.
bool validUtf8(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t cp;
        // 0xc0 and 0xc1 fall through to the rejection because they can only start overlong
        // two-byte forms.
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails.
        if (n - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        if (length == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
        if (length == 4 && (cp < 0x10000 || cp > 0x10ffff)) return false;
        i += length;
    }
    return true;
}

// Callers check that start + length fits in body before calling.
std::string nameAt(ByteSpan body, size_t start, size_t length) {
    return std::string(reinterpret_cast<const char*>(body.data() + start), length);
}

// Clamps at UINT64_MAX instead of wrapping, so a running total never drops.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

// Zero when the clock reads at or before since.
uint64_t elapsed(uint64_t now, uint64_t since) {
    return now > since ? now - since : 0;
}

}  // namespace

// Rejects empty names, bytes below 0x20 and 0x7f; bytes of 0x80 and up pass only as part of valid
// UTF-8.
bool isCleanName(std::string_view name) {
    if (name.empty()) return false;
    for (const char ch : name) {
        const auto byte = static_cast<uint8_t>(ch);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    // The name goes into the report's JSON: one broken sequence would spoil every report.
    return validUtf8(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

// Tries every 0x36 byte as the start of a record: 0x36, a varint id, four unchecked bytes, 0x07, a
// length byte k and then k name bytes. For 36 05 xx xx xx xx 07 03 41 62 63, id 5 takes one byte,
// b[6] is 0x07, k is 3 and the name is "Abc". Every match in the body is recorded.
void StarResonanceDpsService::scanForIdentityUniversalLastA(ByteSpan b) {
    const size_t n = b.size();
    if (n < 9) return;
    const size_t last = n - 9;  // a match needs at least 9 bytes from its start
    for (size_t i = 0; i <= last;) {
        const void* hit = std::memchr(b.data() + i, 0x36, last - i + 1);
        if (!hit) return;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - b.data());
        // i already points past this hit, so a rejected candidate resumes the scan at the next
        // byte.
        const size_t at = i++;
        const Varint id = decodeVarint(b.subspan(at + 1));
        // Keeps the length byte at at + id.length + 6 inside the body.
        if (!id.length || id.length + 6 >= n - at) continue;
        if (b[at + id.length + 5] != 0x07) continue;
        const size_t k = b[at + id.length + 6];
        const size_t start = at + id.length + 7;
        // A zero length, or a name running past the end, is skipped.
        if (!k || k > n - start) continue;
        const std::string name = nameAt(b, start, k);
        if (!isCleanName(name)) continue;
        addPlayerInfo(id.value, name);
        if (debugEnabled())
            HXLOG_DEBUG("ScanForIdentityUniversalLastA: Name=%s, ID=%llu, ", name.c_str(),
                        static_cast<unsigned long long>(id.value));
    }
}

// Only bodies starting 04 8d qualify. The id varint sits at offset 9, with bytes 2 to 8 unchecked,
// followed by a length byte of 1 to 63 and that many name bytes, which must end before the body
// does. At most one name per body.
void StarResonanceDpsService::scanForIdentityUniversalLastB(ByteSpan b) {
    const size_t n = b.size();
    if (n < 14 || b[0] != 0x04 || b[1] != 0x8d) return;
    const Varint id = decodeVarint(b.subspan(9));
    if (!id.length) return;
    const size_t p = 9 + id.length;
    if (p >= n) return;
    const size_t k = b[p];
    if (k < 1 || k > 63 || p + k >= n) return;
    const std::string name = nameAt(b, p + 1, k);
    if (isCleanName(name)) addPlayerInfo(id.value, name);
}

// Bodies starting 40 36 carry the summon id as a varint at offset 2. The owner is read from the
// two bytes, little-endian, right after the first 07 02 06 found from the start of a run of eight
// 0xff: 07 02 06 2a 01 gives owner 0x012a = 298. Owner ids are therefore read as 16 bits.
void StarResonanceDpsService::parseSummonID(ByteSpan b) {
    const size_t n = b.size();
    if (n < 15 || b[0] != 0x40 || b[1] != 0x36) return;
    const Varint summon = decodeVarint(b.subspan(2));
    static constexpr uint8_t kRun[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static constexpr uint8_t kTag[3] = {0x07, 0x02, 0x06};
    const auto run = std::search(b.begin(), b.end(), std::begin(kRun), std::end(kRun));
    if (run == b.end()) return;
    const auto tag = std::search(run, b.end(), std::begin(kTag), std::end(kTag));
    if (tag == b.end()) return;
    const size_t j = static_cast<size_t>(tag - b.begin());
    // Both owner bytes must lie inside the body.
    if (j + 5 > n) return;
    const uint32_t owner = static_cast<uint32_t>(b[j + 3]) | static_cast<uint32_t>(b[j + 4]) << 8;
    addSummonOwnerMap(summon.value, owner);
    if (debugEnabled())
        HXLOG_DEBUG("ParseSummonID: OwnerName=%s, SummonID=%llu, OwnerID=%u", getPlayerInfo(owner).c_str(),
                    static_cast<unsigned long long>(summon.value), owner);
}

// Reads varints in sequence: 4, 56, the target, a type whose low four bits must be 4 to 7, an
// effect and the source. Then come five skipped bytes, a crit varint, a skip chosen by the type,
// one varint that must decode and a non-zero amount.
void StarResonanceDpsService::parsePlayerDPS(ByteSpan b) {
    const size_t n = b.size();
    if (n < 20) return;
    size_t pos = 0;
    // next advances by the decoded length, so a failed decode leaves pos where it was and returns
    // length 0.
    auto next = [&] {
        const Varint v = decodeVarint(b.subspan(pos));
        pos += v.length;
        return v;
    };
    const Varint lead = next();
    if (!lead.length || lead.value != 4) return;
    const Varint second = next();
    if (!second.length || second.value != 56) return;
    const Varint target = next();
    if (!target.length) return;
    const Varint type = next();
    const uint64_t typeBits = type.value & 0x0f;
    if (!type.length || typeBits < 4 || typeBits > 7) return;
    const Varint effect = next();
    const Varint source = next();
    if (!source.length) return;
    // Each skip must leave at least one byte, so the later subspans start inside the body.
    if (pos + 5 >= n) return;
    pos += 5;
    const Varint crit = next();
    // Indexed by typeBits - 4: type 0x15 has low bits 5 and skips 12 bytes.
    static constexpr size_t kSkip[4] = {8, 12, 10, 14};
    const size_t skip = kSkip[typeBits - 4];
    if (pos + skip >= n) return;
    pos += skip;
    if (!next().length) return;
    const Varint amount = next();
    if (!amount.length || !amount.value) return;

    uint64_t sourceId = source.value;
    uint64_t targetId = target.value;
    // A hit from a known summon is credited to its owner, and a summon hitting itself becomes the
    // owner hitting the owner.
    const uint64_t owner = getSummonOwnerID(sourceId);
    if (owner) {
        if (targetId == sourceId) targetId = owner;
        sourceId = owner;
    }
    playerDPSStatistic(sourceId, targetId, amount.value);
    if (debugEnabled())
        HXLOG_DEBUG(
            "ParsePlayerDPS: SourceID=%llu, TargetID=%llu, Damage=%llu, DamageType=%llu, DamageFx=%llu, "
            "IsCrit=%llu",
            static_cast<unsigned long long>(sourceId), static_cast<unsigned long long>(targetId),
            static_cast<unsigned long long>(amount.value), static_cast<unsigned long long>(type.value),
            static_cast<unsigned long long>(effect.value), static_cast<unsigned long long>(crit.value));
}

// Bodies starting 05 38: an id varint, 0x03, the same id again, four varints skipped and then the
// amount. The id is passed as both source and target.
void StarResonanceDpsService::parsePlayerHPS(ByteSpan b) {
    const size_t n = b.size();
    if (n < 10 || b[0] != 0x05 || b[1] != 0x38) return;
    const Varint id = decodeVarint(b.subspan(2));
    if (!id.length) return;
    size_t pos = 2 + id.length;
    if (pos >= n || b[pos] != 0x03) return;
    ++pos;
    const Varint again = decodeVarint(b.subspan(pos));
    if (!again.length || again.value != id.value) return;
    pos += again.length;
    // A failed decode adds 0, so the next read starts at the same byte.
    for (int i = 0; i < 4; ++i) pos += decodeVarint(b.subspan(pos)).length;
    const Varint amount = decodeVarint(b.subspan(pos));
    if (!amount.length) return;
    if (debugEnabled())
        HXLOG_DEBUG("HPS: %llu from %llu", static_cast<unsigned long long>(amount.value),
                    static_cast<unsigned long long>(id.value));
    playerDPSStatistic(id.value, id.value, amount.value);
}

// New ids are added only while the table is below kMaxTableEntries. A known id with a different
// name is renamed, except that a stored empty name is kept.
void StarResonanceDpsService::addPlayerInfo(uint64_t id, const std::string& name) {
    auto it = m_playerInfo.find(id);
    if (it == m_playerInfo.end()) {
        if (m_playerInfo.size() < kMaxTableEntries) m_playerInfo.emplace(id, name);
        return;
    }
    if (it->second == name || it->second.empty()) return;
    HXLOG_DEBUG("Player name changed:oldName=%s, newName=%s, ID=%llu", it->second.c_str(), name.c_str(),
                static_cast<unsigned long long>(id));
    it->second = name;
}

std::string StarResonanceDpsService::getPlayerInfo(uint64_t id) const {
    auto it = m_playerInfo.find(id);
    return it == m_playerInfo.end() ? std::string() : it->second;
}

// A summon seen again moves to the new owner even when the table is full; new summons are dropped
// once it is.
void StarResonanceDpsService::addSummonOwnerMap(uint64_t summonId, uint64_t ownerId) {
    auto it = m_summonOwners.find(summonId);
    if (it != m_summonOwners.end()) {
        it->second = ownerId;
    } else if (m_summonOwners.size() < kMaxTableEntries) {
        m_summonOwners.emplace(summonId, ownerId);
    }
}

// 0 means no owner, which parsePlayerDPS takes as not a summon.
uint64_t StarResonanceDpsService::getSummonOwnerID(uint64_t summonId) const {
    auto it = m_summonOwners.find(summonId);
    return it == m_summonOwners.end() ? 0 : it->second;
}

// Hits on a target that is a named player are ignored, and so are hits from a source with no name;
// what remains is credited under the source's name.
void StarResonanceDpsService::playerDPSStatistic(uint64_t sourceId, uint64_t targetId, uint64_t amount) {
    auto target = m_playerInfo.find(targetId);
    if (target != m_playerInfo.end() && !target->second.empty()) return;
    auto source = m_playerInfo.find(sourceId);
    if (source == m_playerInfo.end() || source->second.empty()) return;
    if (debugEnabled())
        HXLOG_DEBUG("Statistic DMG: Player %s[%llu] to Target [%llu] DMG: %llu", source->second.c_str(),
                    static_cast<unsigned long long>(sourceId), static_cast<unsigned long long>(targetId),
                    static_cast<unsigned long long>(amount));
    addDamageData(sourceId, source->second, amount);
}

void StarResonanceDpsService::addDamageData(uint64_t id, const std::string& name, uint64_t amount) {
    // Inside processTCPBuffer the batch timestamp is used; a call outside a batch reads the clock.
    const uint64_t now = m_batchNow ? m_batchNow : nowMicros();
    // Keyed by name, so two ids with the same name share one record, and that record keeps the
    // first id.
    auto it = m_playerDamage.find(name);
    if (it == m_playerDamage.end()) {
        if (m_playerDamage.size() >= kMaxTableEntries) return;
        PlayerDamage record;
        record.playerId = id;
        record.playerName = name;
        record.totalDamage = amount;
        record.lastHitTime = now;
        // A new record starts at one battle second, and ticks add more while the player keeps
        // hitting.
        record.battleTime = 1;
        it = m_playerDamage.emplace(name, std::move(record)).first;
    } else {
        it->second.totalDamage = saturatingAdd(it->second.totalDamage, amount);
        it->second.lastHitTime = now;
    }
    m_lastDamageTime = now;
    // The top only grows, and the player whose total first passes it takes the name.
    if (it->second.totalDamage > m_topDamage) {
        m_topDamage = it->second.totalDamage;
        m_topDamagePlayer = name;
    }
}

bool StarResonanceDpsService::getPlayerDamageCopy(const std::string& name, PlayerDamage& out) const {
    auto it = m_playerDamage.find(name);
    if (it == m_playerDamage.end()) return false;
    out = it->second;
    return true;
}

std::string StarResonanceDpsService::getDpsInfo() const {
    // Empty when no damage is recorded, and the tick then uploads nothing.
    if (m_playerDamage.empty()) return {};
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("dmgInfo");
    writer.StartArray();
    for (const auto& [name, record] : m_playerDamage) {
        writer.StartObject();
        writer.Key("playerName");
        writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        writer.Key("totalDamage");
        writer.Uint64(record.totalDamage);
        writer.Key("battleTime");
        writer.Int64(record.battleTime);
        writer.Key("dps");
        // Integer division: 4500 damage over 3 battle seconds gives 1500.
        writer.Uint64(record.battleTime > 0 ? record.totalDamage / static_cast<uint64_t>(record.battleTime)
                                            : 0);
        // The top player gets 100. Others are truncated to an int and clamped, so 500 against a
        // top of 2000 gives 25.
        int percent = 100;
        if (name != m_topDamagePlayer) {
            percent = m_topDamage ? static_cast<int>(static_cast<double>(record.totalDamage) /
                                                     static_cast<double>(m_topDamage) * 100.0)
                                  : 0;
            percent = std::clamp(percent, 0, 100);
        }
        writer.Key("damagePercent");
        writer.Int(percent);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("totalBattleTime");
    writer.Uint64(m_totalBattleTime);
    writer.EndObject();
    std::string json(text.GetString(), text.GetSize());
    if (debugEnabled()) HXLOG_DEBUG("StarResonanceDpsService getDpsInfo:%s", json.c_str());
    return json;
}

// Clears damage, summons, the top and the total battle time, but keeps player names,
// m_lastDamageTime and m_ticks.
void StarResonanceDpsService::resetDpsData() {
    m_playerDamage.clear();
    m_summonOwners.clear();
    m_topDamage = 0;
    m_topDamagePlayer.clear();
    m_totalBattleTime = 0;
    HXLOG_DEBUG("StarResonanceDpsService reset dps data");
}

void StarResonanceDpsService::resetGlobalPlayerInfo() {
    m_playerInfo.clear();
}

void StarResonanceDpsService::resetPlayerDamageMap() {
    m_playerDamage.clear();
}

// Clears names and damage only; summon owners and the top damage stay.
void StarResonanceDpsService::resetAllPlayerData() {
    resetGlobalPlayerInfo();
    resetPlayerDamageMap();
}

void StarResonanceDpsService::startDMGCheckTimer(const std::shared_ptr<boost::asio::io_context>& io) {
    m_dmgCheckTimer = std::make_shared<AsioTimer>(*io);
    // Weak: the pending wait must not keep the service alive on its own.
    std::weak_ptr<StarResonanceDpsService> weak = weak_from_this();
    m_dmgCheckTimer->async_cycle_wait_times(TimeType(kTickInterval), [weak] {
        if (auto self = weak.lock()) self->onDMGCheckTimer();
    });
}

// Each tick: players whose last hit is under 1.101 s old gain a battle second, the total gains one
// when any hit is under 2 s old, idle connections are swept, and a non-empty report is uploaded. A
// hit at 0.3 s counts at the tick at 1.0 s (0.7 s old) but not at 2.0 s (1.7 s old), while the
// total still counts at 2.0 s.
void StarResonanceDpsService::onDMGCheckTimer() {
    const uint64_t now = nowMicros();
    for (auto& [name, record] : m_playerDamage) {
        if (elapsed(now, record.lastHitTime) < kRecentHitMicros) ++record.battleTime;
    }
    if (!m_playerDamage.empty() && elapsed(now, m_lastDamageTime) < kBattleWindowMicros) ++m_totalBattleTime;
    sweepIdleConnections(now);
    const std::string info = getDpsInfo();
    if (!info.empty()) EventUpLoad::instance()->uploadMessage(0, "AION_DPS_INFO", info);
    ++m_ticks;
}

}  // namespace hxproxy
