#include "platform/appkit/nsWorkspace.h"

#include <QProcess>
#include <QUrl>

#include "platform/appkit/nsLog.h"

namespace appkit {

NSWorkspace& NSWorkspace::sharedWorkspace() {
    static NSWorkspace workspace;
    return workspace;
}

bool NSWorkspace::openURL(const std::string& url) {
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // A scheme also keeps the argument from reading as an option of the opener.
    if (!parsed.isValid() || parsed.isRelative() || parsed.scheme().isEmpty() ||
        (parsed.host().isEmpty() && parsed.path().isEmpty())) {
        NSLog("not opened, not an absolute URL: " + url);
        return false;
    }
    // Detached: the opener outlives nothing of ours and leaves no child to reap.
    if (!QProcess::startDetached(QString::fromStdString(program_), {parsed.toString(QUrl::FullyEncoded)})) {
        NSLog("could not start " + program_ + " for " + url);
        return false;
    }
    return true;
}

}  // namespace appkit
