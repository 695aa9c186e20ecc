/*
 * Shows a menu of sharing services next to a view and, on a choice, copies the picker's files to
 * destinations the user picks. While its menu is up, a picker holds a shared_ptr to itself in
 * shown_, and g_shown points weakly at the latest one shown. A menu action calls chooseService,
 * and hiding the menu queues dismiss; whichever reaches finish first ends the show, and the other
 * then finds shown_ empty. finish clears shown_ and drops the menu, then tells the picker
 * delegate, and only after that runs the chosen service, which ends with one success or failure
 * call to its own delegate.
 */
#include "platform/appkit/nsSharingServicePicker.h"

#include <QFileDialog>
#include <QMenu>
#include <filesystem>
#include <system_error>

#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsView.h"

namespace appkit {

namespace {
std::weak_ptr<NSSharingServicePicker> g_shown;

// A function-local static so that setDestinationChooser can replace the save-dialog default. An
// empty path from the dialog counts as a cancel.
NSSharingService::DestinationChooser& chooser() {
    static NSSharingService::DestinationChooser c =
        [](const std::string& suggested) -> std::optional<std::string> {
        QString path = QFileDialog::getSaveFileName(nullptr, QString(), QString::fromStdString(suggested));
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
    };
    return c;
}
}  // namespace

void NSSharingService::setDestinationChooser(DestinationChooser c) {
    chooser() = std::move(c);
}

std::shared_ptr<NSSharingService> NSSharingService::saveCopyService() {
    auto service = std::make_shared<NSSharingService>();
    service->title_ = "存储副本…";
    return service;
}

void NSSharingService::performWithItems(const std::vector<std::string>& items) {
    namespace fs = std::filesystem;
    std::string error;
    for (const auto& item : items) {
        // The chooser is asked once per item, with the item's file name as the suggestion. A
        // cancel or a failed copy stops the loop, so items copied before it stay copied while the
        // delegate hears a failure.
        auto destination = chooser() ? chooser()(fs::path(item).filename().string()) : std::nullopt;
        if (!destination) {
            error = "cancelled";
            break;
        }
        std::error_code ec;
        fs::copy_file(item, *destination, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            error = ec.message();
            break;
        }
    }
    auto d = delegate.lock();
    if (!d) return;
    if (error.empty())
        d->sharingServiceDidShareItems(*this, items);
    else
        d->sharingServiceDidFailToShareItems(*this, items, error);
}

NSSharingServicePicker::NSSharingServicePicker(std::vector<std::string> items)
    : items_(std::move(items)), services_{NSSharingService::saveCopyService()} {}

NSSharingServicePicker::~NSSharingServicePicker() {
    if (menu_) menu_->deleteLater();
}

std::shared_ptr<NSSharingServicePicker> NSSharingServicePicker::shownPicker() {
    auto picker = g_shown.lock();
    return picker && picker->isShown() ? picker : nullptr;
}

void NSSharingServicePicker::showRelativeToRect(NSRect rect, NSView* view, NSRectEdge preferredEdge) {
    if (shown_ || !view) return;
    // shown_ keeps the picker alive until finish. A second show while it is shown, or a show
    // without a view, is ignored.
    shown_ = shared_from_this();
    g_shown = shown_;
    auto* menu = new QMenu(view);
    menu_ = menu;
    for (std::size_t i = 0; i < services_.size(); ++i) {
        QAction* action = menu->addAction(QString::fromStdString(services_[i]->title()));
        QObject::connect(action, &QAction::triggered, menu, [weak = weak_from_this(), i] {
            if (auto self = weak.lock()) self->chooseService(i);
        });
    }
    // A hidden menu without a choice dismisses; a choice arrives after the menu hid, so look later.
    QObject::connect(menu, &QMenu::aboutToHide, menu, [weak = weak_from_this()] {
        // Deferred because the menu hides before a clicked action's triggered signal arrives. When
        // this runs, a chosen service has already gone through finish, so dismiss finds shown_
        // empty and does nothing.
        MainQueue::async([weak] {
            if (auto self = weak.lock()) self->dismiss();
        });
    });
    // Below the rect for the bottom edge (views count y downwards here), else to its right.
    NSPoint corner = preferredEdge == NSRectEdge::MinY ? NSPoint{rect.minX(), rect.maxY()}
                                                       : NSPoint{rect.maxX(), rect.minY()};
    NSPoint root = view->convertPointToRoot(corner);
    menu->popup(view->rootView()->mapToGlobal(QPoint(int(root.x), int(root.y))));
}

void NSSharingServicePicker::chooseService(std::size_t index) {
    if (!shown_ || index >= services_.size()) return;
    finish(services_[index].get());
}

void NSSharingServicePicker::dismiss() {
    if (shown_) finish(nullptr);
}

void NSSharingServicePicker::finish(NSSharingService* service) {
    // keep holds the picker alive for the rest of finish, because resetting shown_ may drop the
    // last reference to it.
    auto keep = shown_;
    shown_.reset();
    if (menu_) {
        menu_->hide();
        menu_->deleteLater();
    }
    if (auto d = delegate.lock()) {
        // The service's delegate is set before the picker delegate hears of the choice, so it is
        // in place when performWithItems reports.
        if (service) service->delegate = d->delegateForSharingService(*this, *service);
        d->didChooseSharingService(*this, service);
    }
    if (service) service->performWithItems(items_);
}

}  // namespace appkit
