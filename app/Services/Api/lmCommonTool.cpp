/*
 * Gathers device and application facts from the platform device-id layer and turns date text into
 * seconds since the epoch. The two date helpers share one clock, nowSeconds. timeInterval also
 * falls back to that clock when it cannot read its input, so an unreadable date passed on to
 * remainingDays gives 0 days.
 */
#include "app/Services/Api/lmCommonTool.h"

#include <QDateTime>
#include <QTimeZone>
#include <chrono>
#include <cmath>

#include "platform/deviceid/deviceId.h"

namespace hxapp {

namespace {
double nowSeconds() {
    using namespace std::chrono;
    // Fractional seconds from the system clock, so sub-second precision carries into the day
    // arithmetic below.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::string LMCommonTool::deviceModel() {
    return hxplatform::deviceid::machine();
}

std::optional<std::string> LMCommonTool::serialNumber() {
    return hxplatform::deviceid::serialNumber();
}

std::optional<std::string> LMCommonTool::productVersion() {
    return hxplatform::deviceid::productVersion();
}

std::string LMCommonTool::systemVersion() {
    auto name = hxplatform::deviceid::productName();
    auto version = hxplatform::deviceid::productVersion();
    if (!name || !version) return "macOS unknown";
    return *name + " " + *version;
}

std::string LMCommonTool::appVersion() {
    return kAppVersion;
}

double LMCommonTool::timeInterval(const std::string& text, const std::string& format,
                                  const std::optional<std::string>& timeZone) {
    QDateTime parsed = QDateTime::fromString(QString::fromStdString(text), QString::fromStdString(format));
    if (!parsed.isValid()) return nowSeconds();
    // This is the default zone. A zone name that QTimeZone does not recognise leaves it in place
    // rather than failing.
    QTimeZone zone = QTimeZone::systemTimeZone();
    if (timeZone) {
        QTimeZone named(QByteArray::fromStdString(*timeZone));
        if (named.isValid()) zone = named;
    }
    // Gives the parsed clock reading the chosen zone without shifting its fields. For example, the
    // same reading taken in a zone eight hours ahead gives a result 28800 seconds smaller.
    parsed.setTimeZone(zone);
    // Setting the zone can leave the value invalid; in that case, as for unparsable text, the
    // current time is returned.
    if (!parsed.isValid()) return nowSeconds();
    return static_cast<double>(parsed.toMSecsSinceEpoch()) / 1000.0;
}

long long LMCommonTool::remainingDays(double seconds) {
    // ceil rounds any part day up: 1.2 days left gives 2, and 0.1 days gives 1. A time a moment in
    // the past gives -0.0, which the next check turns into 0.
    double days = std::ceil((seconds - nowSeconds()) / 86400.0);
    // Far-future and non-finite times have no day count to give; cap instead of overflowing.
    if (!(days > 0)) return 0;
    if (days > 1e15) return 1000000000000000LL;
    return static_cast<long long>(days);
}

}  // namespace hxapp
