#pragma once
// Sharing files with a service the user picks. Here the one service is "存储副本…": the user picks a
// destination and the files are copied there. The picker shows as a menu next to a view; choosing
// nothing dismisses it. Main thread only.

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/geometry.h"

class QMenu;

namespace appkit {

class NSView;
class NSSharingService;

enum class NSRectEdge { MinX, MinY, MaxX, MaxY };

class NSSharingServiceDelegate {
public:
    virtual ~NSSharingServiceDelegate() = default;
    virtual void sharingServiceDidShareItems(NSSharingService& service,
                                             const std::vector<std::string>& items) = 0;
    virtual void sharingServiceDidFailToShareItems(NSSharingService& service,
                                                   const std::vector<std::string>& items,
                                                   const std::string& error) = 0;
};

class NSSharingService {
public:
    // Where a copy goes: the chosen file, or nothing when the user cancelled. The default asks with a
    // save dialog; tests set their own.
    using DestinationChooser = std::function<std::optional<std::string>(const std::string& suggestedName)>;
    static void setDestinationChooser(DestinationChooser chooser);

    static std::shared_ptr<NSSharingService> saveCopyService();

    const std::string& title() const { return title_; }
    // Held weakly: the save dialog runs its own loop, and whoever asked may be gone when it returns.
    std::weak_ptr<NSSharingServiceDelegate> delegate;

    // Ends with exactly one delegate call; a cancelled destination is a failure.
    void performWithItems(const std::vector<std::string>& items);

private:
    std::string title_;
};

class NSSharingServicePicker;

class NSSharingServicePickerDelegate {
public:
    virtual ~NSSharingServicePickerDelegate() = default;
    virtual std::weak_ptr<NSSharingServiceDelegate> delegateForSharingService(NSSharingServicePicker& picker,
                                                                              NSSharingService& service) = 0;
    // A null service: the picker was dismissed without a choice.
    virtual void didChooseSharingService(NSSharingServicePicker& picker, NSSharingService* service) = 0;
};

class NSSharingServicePicker : public std::enable_shared_from_this<NSSharingServicePicker> {
public:
    explicit NSSharingServicePicker(std::vector<std::string> items);
    ~NSSharingServicePicker();

    std::weak_ptr<NSSharingServicePickerDelegate> delegate;
    const std::vector<std::string>& items() const { return items_; }
    const std::vector<std::shared_ptr<NSSharingService>>& services() const { return services_; }

    // The picker keeps itself alive while shown.
    void showRelativeToRect(NSRect rect, NSView* view, NSRectEdge preferredEdge);
    bool isShown() const { return shown_ != nullptr; }
    // What a click in the menu does, for the menu and for tests.
    void chooseService(std::size_t index);
    void dismiss();
    // The picker shown now, if any.
    static std::shared_ptr<NSSharingServicePicker> shownPicker();

private:
    void finish(NSSharingService* service);

    std::vector<std::string> items_;
    std::vector<std::shared_ptr<NSSharingService>> services_;
    std::shared_ptr<NSSharingServicePicker> shown_;
    QPointer<QMenu> menu_;
};

}  // namespace appkit
