#include "app/Services/lmMacLogManager.h"

namespace hxapp {

LMMacLogManager& LMMacLogManager::shared() {
    static LMMacLogManager manager;
    return manager;
}

}  // namespace hxapp
