#pragma once
// The registry of UI signal handlers. Runs on the window's thread only:
// every signal goes first to the script's OnEvent, then to the handlers
// registered under its name, in the order of registration.
#include "events/ComponentConst.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

struct TUIEventCallBackObj {
    TUICallBack CallBack;
    void* Data = nullptr; // the receiver, not owned
};

class TUIEventManager {
public:
    // Calls the script's global OnEvent with the upper-case signal name. The
    // program provides it (the core has no script engine); a hook that finds
    // no callable OnEvent simply does nothing.
    using TScriptEventHook = std::function<void(const std::string& UpperName)>;

    TUIEventManager() = default;
    TUIEventManager(const TUIEventManager&) = delete;
    TUIEventManager& operator=(const TUIEventManager&) = delete;

    void SetScriptHook(TScriptEventHook Hook) { fScriptHook = std::move(Hook); }

    // Adds a handler under the name (compared without regard to case).
    // Registering the same handler twice makes it run twice.
    void RegisterEvent(const std::string& EventName, TUICallBack CallBack, void* AData);

    // Delivers one signal: the script first, then each handler. An error
    // raised by the script or a handler passes through and ends the delivery
    // of this signal there.
    void SignalEvent(const std::string& AnEventName, TUIEventType AnEventType, PTValue AValue);

    // Number of handlers registered under the name.
    size_t HandlerCount(const std::string& EventName) const;

private:
    TScriptEventHook fScriptHook;
    std::unordered_map<std::string, std::vector<std::unique_ptr<TUIEventCallBackObj>>> fEventList;
};

} // namespace vesk
