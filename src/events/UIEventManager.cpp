#include "events/UIEventManager.h"

#include "platform/CodePage.h"

namespace vesk {

void TUIEventManager::RegisterEvent(const std::string& EventName, TUICallBack CallBack,
                                    void* AData) {
    auto obj = std::make_unique<TUIEventCallBackObj>();
    obj->CallBack = std::move(CallBack);
    obj->Data = AData;
    fEventList[UpperAZ(EventName)].push_back(std::move(obj));
}

void TUIEventManager::SignalEvent(const std::string& AnEventName, TUIEventType AnEventType,
                                  PTValue AValue) {
    const std::string name = UpperAZ(AnEventName);
    if (fScriptHook) fScriptHook(name);
    auto it = fEventList.find(name);
    if (it == fEventList.end()) return;
    // By index over the handlers present now: a handler may register more
    // (which then run from the next signal on) without invalidating the walk.
    auto& handlers = it->second;
    const size_t count = handlers.size();
    for (size_t i = 0; i < count; ++i) {
        TUIEventCallBackObj& h = *handlers[i];
        if (h.CallBack) h.CallBack(AnEventType, AValue, h.Data);
    }
}

size_t TUIEventManager::HandlerCount(const std::string& EventName) const {
    auto it = fEventList.find(UpperAZ(EventName));
    return it == fEventList.end() ? 0 : it->second.size();
}

} // namespace vesk
