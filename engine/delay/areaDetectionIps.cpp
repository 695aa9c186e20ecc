#include "engine/delay/areaDetectionIps.h"

#include <algorithm>
#include <utility>

namespace hxproxy {

AreaDetectionIps::AreaDetectionIps(const std::vector<std::string>& ips, std::string current)
    : m_current(std::move(current)) {
    for (const auto& address : ips)
        if (!find(address)) m_ips.push_back({address});
    if (!find(m_current)) m_ips.push_back({m_current});
}

AreaDetectionIps::Step AreaDetectionIps::settle(Probe probe, uint64_t now, const Witnesses& witnesses) {
    return probe == Probe::answered ? answered(witnesses) : lost(probe, now, witnesses);
}

AreaDetectionIps::Step AreaDetectionIps::answered(const Witnesses& witnesses) {
    Step step;
    m_run = {};
    m_answeredHere = true;
    if (auto back = std::exchange(m_return, std::nullopt)) {
        // The ip it was tried from answered right before and right after
        // the trial: the way to the area held, and the path did too.
        if (back->pathWitnessed && erase(back->trialIp)) step.erased = back->trialIp;
    }
    if (m_trial && m_trial->address == m_current) {
        find(m_current)->fate = Fate::answering;
        std::erase_if(m_left, [this](const Left& left) { return left.address == m_current; });
        m_trial.reset();
    }
    m_lastAnswering = m_current;
    if (!m_trial) startTrial(m_current, witnesses, step);
    return step;
}

AreaDetectionIps::Step AreaDetectionIps::lost(Probe probe, uint64_t now, const Witnesses& witnesses) {
    Step step;
    // Its first probe back lost: the area or the path went silent too, and
    // the trial tells nothing.
    m_return.reset();
    if (m_run.losses++ == 0) {
        m_run.since = now;
        m_run.carried = true;
    }
    if (probe == Probe::uncarried) m_run.carried = false;
    if (m_run.losses == kSilentAfter - 1) m_run.atThird = witnesses;
    if (m_run.losses >= kSilentAfter) return silent(now);
    // The area answers again while the point stands on an ip that has not:
    // what was left while it was silent is tried without waiting out this
    // ip's silence.
    if (!m_trial && !m_answeredHere && hasLeft() && witnesses.area > m_leftAt)
        startTrial({}, witnesses, step);
    return step;
}

AreaDetectionIps::Step AreaDetectionIps::silent(uint64_t now) {
    Step step;
    const std::string address = m_current;
    const Run run = std::exchange(m_run, {});
    // Only an answer between its second probe and its fourth going out
    // shows the legs carried while it was silent: a path that failed for
    // all four probes of a live ip could not have carried one then.
    const bool byArea = run.carried && run.atThird.area > run.since;
    const bool byPath = run.carried && run.atThird.path > run.since;
    const std::optional<Trial> trial =
        m_trial && m_trial->address == address ? std::exchange(m_trial, std::nullopt) : std::nullopt;
    if (byArea && erase(address)) {
        step.erased = address;
    } else if (trial) {
        // Still left, behind the others; an unwitnessed trial is not tried
        // again before the path answers.
        leave(address, byPath ? 0 : now, now);
        if (!trial->from.empty() && fateOf(trial->from) == Fate::answering) {
            m_return = Return{address, byPath};
            moveTo(trial->from, "back to the ip it was tried from", step);
            return step;
        }
    } else if (fateOf(address) == Fate::answering && !nextStanding(address).empty()) {
        leave(address, 0, now);
    }
    std::string next = nextAnswering(address);
    const char* why = "silent";
    if (next.empty() && hasLeft()) {
        next = takeBackLeft();
        why = "every ip silent in turn";
    }
    // The last ip of an area keeps the point.
    moveTo(next.empty() ? address : next, why, step);
    return step;
}

AreaDetectionIps::Step AreaDetectionIps::newLogin() {
    Step step;
    if (!hasLeft()) return step;
    const std::string back = takeBackLeft();
    if (back != m_current) {
        moveTo(back, "new login", step);
    } else {
        m_run = {};
    }
    return step;
}

bool AreaDetectionIps::startTrial(const std::string& from, const Witnesses& witnesses, Step& step) {
    for (const auto& left : m_left) {
        if (left.notBefore != 0 && witnesses.path <= left.notBefore) continue;
        m_trial = Trial{left.address, from};
        moveTo(left.address, from.empty() ? "the area answers again" : "on trial", step);
        return true;
    }
    return false;
}

std::string AreaDetectionIps::takeBackLeft() {
    std::string back = m_left.empty() ? std::string() : m_left.front().address;
    for (const auto& left : m_left) {
        find(left.address)->fate = Fate::answering;
        // Back where it last answered, when that one was left too.
        if (left.address == m_lastAnswering) back = left.address;
    }
    m_left.clear();
    m_trial.reset();
    m_return.reset();
    return back;
}

std::string AreaDetectionIps::nextAnswering(const std::string& after) const {
    for (const auto& ip : m_ips)
        if (ip.fate == Fate::answering && ip.address != after) return ip.address;
    return {};
}

std::string AreaDetectionIps::nextStanding(const std::string& after) const {
    for (const auto& ip : m_ips)
        if (ip.fate != Fate::erased && ip.address != after) return ip.address;
    return {};
}

bool AreaDetectionIps::erase(const std::string& address) {
    Ip* ip = find(address);
    if (!ip || ip->fate == Fate::erased || nextStanding(address).empty()) return false;
    ip->fate = Fate::erased;
    std::erase_if(m_left, [&address](const Left& left) { return left.address == address; });
    if (m_lastAnswering == address) m_lastAnswering.clear();
    return true;
}

void AreaDetectionIps::leave(const std::string& address, uint64_t notBefore, uint64_t now) {
    find(address)->fate = Fate::left;
    std::erase_if(m_left, [&address](const Left& left) { return left.address == address; });
    m_left.push_back({address, notBefore});
    m_leftAt = now;
}

void AreaDetectionIps::moveTo(const std::string& address, const char* why, Step& step) {
    m_current = address;
    m_answeredHere = false;
    m_run = {};
    step.moveTo = address;
    step.why = why;
}

std::vector<std::string> AreaDetectionIps::remaining() const {
    std::vector<std::string> ips;
    for (const auto& ip : m_ips)
        if (ip.fate != Fate::erased) ips.push_back(ip.address);
    return ips;
}

const AreaDetectionIps::Ip* AreaDetectionIps::find(const std::string& address) const {
    auto it =
        std::find_if(m_ips.begin(), m_ips.end(), [&address](const Ip& ip) { return ip.address == address; });
    return it == m_ips.end() ? nullptr : &*it;
}

AreaDetectionIps::Ip* AreaDetectionIps::find(const std::string& address) {
    return const_cast<Ip*>(std::as_const(*this).find(address));
}

AreaDetectionIps::Fate AreaDetectionIps::fateOf(const std::string& address) const {
    const Ip* ip = find(address);
    return ip ? ip->fate : Fate::erased;
}

}  // namespace hxproxy
