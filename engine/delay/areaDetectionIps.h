// The detection ips of the area the tunnel's detection point probes, one at
// a time, and the fate of each: answering, left for the time being, or
// erased for good.
//
// An ip falls silent on the fourth of its probes lost in a row. Whether the
// silence is its own is told by the probes that cross the same legs while
// it lasts. A probe through the point's relay towards the area (the game
// server's, the Riot game's) answering meanwhile shows the ip itself silent:
// it is erased. Otherwise the player's path or the relay's way to the area
// may have failed, and the ip is only left. Once the point answers from
// another ip of the area, the first ip left goes on trial from that one.
// Silent on its trial, the point goes back to the ip it was tried from, and
// when that one answers its first probe again while the relay's own probes
// (entries, exit) answered during the trial, the ip is erased. An area that
// went silent or a player's path that did erases nothing; an ip whose trial
// the path did not witness waits for the path to answer before its next
// one. When every ip has fallen silent in turn, all are taken back. The
// last ip of an area is never erased.
//
// No timer and no socket of its own: every input carries its place on the
// process-wide order of answers (DelayStatistics::answerOrder), so a
// verdict rests on what answered before what, never on how long anything
// took.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace hxproxy {

class AreaDetectionIps {
public:
    static constexpr uint32_t kSilentAfter = 4;  // probes lost in a row

    // How one probe of the point settled: answered, lost on a flow, or
    // lost with no flow to take it (which says nothing of the ip).
    enum class Probe : uint8_t { answered, lost, uncarried };
    // Where the latest answers of the probes that can speak for the point's
    // way stand on the order of answers; 0 for none.
    struct Witnesses {
        uint64_t area = 0;  // a probe through the point's relay towards the area
        uint64_t path = 0;  // the relay's own probes: the player's path to it
    };
    struct Step {
        std::string moveTo;  // the point's next ip; empty: it stays
        std::string erased;  // erased for good
        const char* why = "";
    };

    // `ips` in their list order; the point starts on `current`.
    AreaDetectionIps(const std::vector<std::string>& ips, std::string current);

    // The point's probe settled; `now` is the order of answers then.
    Step settle(Probe probe, uint64_t now, const Witnesses& witnesses);
    // The point's relay signed in afresh: what the ips were left for may
    // have been its absence. They are all taken back, and the point probes
    // the one it left first (or the last to answer) on the new flow.
    Step newLogin();

    bool hasLeft() const { return !m_left.empty(); }
    // Not erased, in list order.
    std::vector<std::string> remaining() const;

private:
    enum class Fate : uint8_t { answering, left, erased };
    struct Ip {
        std::string address;
        Fate fate = Fate::answering;
    };
    struct Left {
        std::string address;
        // Its trial went unwitnessed: the next waits for the path to answer
        // after this.
        uint64_t notBefore = 0;
    };
    struct Trial {
        std::string address;
        std::string from;  // the ip that answered right before; none after the area did
    };
    // Silent on its trial, the point went back to `from`: its first probe
    // there decides.
    struct Return {
        std::string trialIp;
        bool pathWitnessed = false;
    };
    // The current ip's losses in a row.
    struct Run {
        uint32_t losses = 0;
        uint64_t since = 0;  // the order at its first loss
        Witnesses atThird;
        bool carried = true;
    };

    Step answered(const Witnesses& witnesses);
    Step lost(Probe probe, uint64_t now, const Witnesses& witnesses);
    Step silent(uint64_t now);
    // The first left ip whose trial may begin, moved onto.
    bool startTrial(const std::string& from, const Witnesses& witnesses, Step& step);
    // Every ip left is answering again; the point's next ip.
    std::string takeBackLeft();
    std::string nextAnswering(const std::string& after) const;
    // Any other ip not erased: none for the last of the area.
    std::string nextStanding(const std::string& after) const;
    bool erase(const std::string& address);
    void leave(const std::string& address, uint64_t notBefore, uint64_t now);
    void moveTo(const std::string& address, const char* why, Step& step);
    const Ip* find(const std::string& address) const;
    Ip* find(const std::string& address);
    Fate fateOf(const std::string& address) const;

    std::vector<Ip> m_ips;
    std::deque<Left> m_left;  // in the order they were left
    std::string m_current;
    std::string m_lastAnswering;  // the ip the point last answered from
    bool m_answeredHere = false;  // since the point came to the current ip
    uint64_t m_leftAt = 0;        // the order when the latest ip was left
    Run m_run;
    std::optional<Trial> m_trial;
    std::optional<Return> m_return;
};

}  // namespace hxproxy
