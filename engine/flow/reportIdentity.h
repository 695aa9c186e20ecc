// Who the game detectors' reports name: the client's product line and the
// signed-in user. The configuration registry holds both and installs the
// source; the detectors, which it also holds, read it from here.
#pragma once

#include <functional>
#include <string>

namespace hxproxy {

struct ReportIdentity {
    std::string productLine;
    std::string userName;

    using Source = std::function<ReportIdentity()>;
    // Empty texts while no source is installed. A slot: installed by the
    // configuration registry when it is created.
    static ReportIdentity current();
    static void setSource(Source source);
    static bool installed();
};

}  // namespace hxproxy
