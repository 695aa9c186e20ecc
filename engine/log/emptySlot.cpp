/*
 * Logs the empty-slot error once per report object, whichever thread reaches it first.
 */
#include "engine/log/emptySlot.h"

#include "engine/log/nuvixLog.h"

namespace hxproxy {

void EmptySlotReport::report() {
    if (m_reported.exchange(true)) return;
    HXLOG_ERROR("slot %s used while nobody installed it", m_name);
}

}  // namespace hxproxy
