// Any line-list answer reaches the console: the parse, the selection restore in every mode, the rows
// and the configuration row must cope without failing.
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstdint>
#include <memory>
#include <string>

#include "app/Main/Home/ViewControllers/consoleController.h"
#include "platform/appkit/nsUserDefaults.h"

namespace {

// Reports whichever status the harness sets, never a user stop, and ignores every command, so the
// console needs no running accelerator.
struct IdleAccelerator : hxapp::ConsoleAccelerator {
    hxapp::EAcceleratorStatus current = hxapp::EAcceleratorStatus::off;
    hxapp::EAcceleratorStatus status() const override { return current; }
    bool isUserStop() const override { return false; }
    void addDelegate(const std::shared_ptr<hxapp::AcceleratorProcessManagerDelegate>&) override {}
    void setAccingGameId(std::int64_t) override {}
    void connect(std::function<void()>) override {}
    void startAcceleration(nlohmann::json, nlohmann::json) override {}
    void stopAcceleration(bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // Static, so it is opened once per process; the process id in the path keeps parallel fuzzing
    // processes from sharing one file.
    static appkit::NSUserDefaults defaults("/tmp/hx-fuzz-line-list-" + std::to_string(::getpid()) + ".json");
    if (size < 1) return 0;
    // Bit 0 turns the accelerator on, bit 1 stores a remembered node, bit 2 makes the restore
    // initial and bit 3 picks the network tab; the whole byte is also the node index below.
    std::uint8_t mode = data[0];
    QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1)));
    // Anything that is not an object goes in as an array; input that fails to parse gives a null
    // document, whose array() is empty.
    QJsonValue result = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());

    auto accelerator = std::make_shared<IdleAccelerator>();
    accelerator->current = (mode & 1) ? hxapp::EAcceleratorStatus::on : hxapp::EAcceleratorStatus::off;
    auto console = std::make_shared<hxapp::ConsoleController>(accelerator, defaults);
    // No signed-in user, whatever the answer holds.
    console->user = [] { return std::optional<hxapp::LMUserInfoModel>(); };
    // The same answer feeds both parsers.
    console->lineDatas = hxapp::parseDedicatedLines(result);
    console->lineGroupDatas = hxapp::parseNetworkNodes(result);
    if (mode & 2) {
        // A remembered node: the first node id seen, if any.
        for (const auto& line : console->lineDatas)
            if (!line.nodeList.empty()) {
                // Stored under the remembered-line key so that the restores below find a known id.
                defaults.setObject(QString::fromStdString(line.nodeList.front()->id),
                                   hxapp::ConsoleController::kLastAccDedicatedLine);
                break;
            }
    }
    bool initial = mode & 4;
    console->restoreDedicatedSelection(initial);
    console->restoreNetworkSelection(initial);
    console->rebuildDedicatedDisplayItems();
    console->currentTabType = (mode & 8) ? hxapp::LMTabType::network : hxapp::LMTabType::dedicated;
    console->updateConfigRow();
    for (const auto& line : console->lineDatas) {
        (void)hxapp::ConsoleController::remarkTarget(line);
        for (const auto& node : line.nodeList) {
            (void)hxapp::ConsoleController::expiryText(*node);
            (void)hxapp::ConsoleController::remarkTarget(*node);
        }
        // Each parsed line is unfolded by id, including ids that repeat.
        console->toggleLineUnfold(line.id);
    }
    // The raw mode byte, 0 to 255, often lies past the last node.
    console->selectNetworkNodeAt(mode);
    // The defaults object outlives each input, so the remembered id is removed before the next
    // one.
    defaults.removeObjectForKey(hxapp::ConsoleController::kLastAccDedicatedLine);
    return 0;
}
