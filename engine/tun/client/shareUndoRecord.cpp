/*
 * Keeps a ShareUndoRecord on disk as key=value lines in the state directory. save writes all the
 * fields, adding the forwarding line only when a value is known. load fills the fields that it
 * finds, and forget deletes the file.
 */
#include "engine/tun/client/shareUndoRecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/sysconfig/dynamicStore.h"
#include "platform/sysconfig/resolvConf.h"

namespace hxproxy::TunMac {

namespace {

constexpr const char* kFileName = "share-undo";

}  // namespace

std::string ShareUndoRecord::path() {
    return hxplatform::sysconfig::currentSettings().stateDir + "/" + kFileName;
}

bool ShareUndoRecord::save() const {
    std::string text = "interface=" + iface + "\ngateway=" + gatewayIp + "\nmask=" + mask + "\n";
    if (forwardingBefore) text += "forwarding=" + *forwardingBefore + "\n";
    ::mkdir(hxplatform::sysconfig::currentSettings().stateDir.c_str(), 0700);
    return hxplatform::sysconfig::writeFileAtomically(path(), text, 0600);
}

bool ShareUndoRecord::load() {
    std::string text;
    if (!hxplatform::sysconfig::readFile(path(), text)) return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        // Lines without '=' are skipped. The key ends at the first '=', so a value may itself hold
        // '='.
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        // Unknown keys are ignored, and fields missing from the file keep what they held before
        // the load.
        if (key == "interface") iface = value;
        else if (key == "gateway") gatewayIp = value;
        else if (key == "mask") mask = value;
        else if (key == "forwarding") forwardingBefore = value;
    }
    // True as soon as the file was read, even if no key matched; namesAlias decides whether there
    // is an alias to remove.
    return true;
}

void ShareUndoRecord::forget() {
    ::unlink(path().c_str());
}

}  // namespace hxproxy::TunMac
