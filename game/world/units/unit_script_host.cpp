/*
 * Keeps the pointer that install sets and current reads, with no ownership or locking; while it is
 * null, current answers a default-constructed host that is built once and reused.
 */
#include "world/units/unit_script_host.h"

#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"

namespace tvx {

namespace {

UnitScriptHost*& installed_unit_script_host()
{
    static UnitScriptHost* host = nullptr;
    return host;
}

} // namespace

UnitScriptHost& UnitScriptHost::current()
{
    static UnitScriptHost fallback;
    UnitScriptHost* host = installed_unit_script_host();
    return host != nullptr ? *host : fallback;
}

void UnitScriptHost::install(UnitScriptHost* host)
{
    installed_unit_script_host() = host;
}

} // namespace tvx
