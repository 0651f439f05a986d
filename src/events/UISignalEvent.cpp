/*
 * Wraps a UI signal in a queue item that, when executed, hands its name, type and payload to the
 * registry. The sender builds such items and pushes them onto the shared queue, where the item
 * keeps the payload until it runs or is freed.
 */
#include "events/UISignalEvent.h"

#include "events/ThreadQueueList.h"
#include "events/UIEventManager.h"

namespace vesk {

TUISignalEvent::TUISignalEvent(TUIEventManager* Manager, std::string AnEventName,
                               TUIEventType AnEventType, TValuePtr AValue)
    : fManager(Manager), fEventName(std::move(AnEventName)), fEventType(AnEventType),
      fValue(std::move(AValue)) {
    // The base defaults to true; clearing it marks the signal as one that must run on the window's
    // thread, never on the delivery thread.
    fThreadSafe = false;
}

TUISignalEvent::~TUISignalEvent() = default;

void TUISignalEvent::Execute() {
    // The registry only borrows the payload for the call; the event keeps it and frees it
    // afterwards. Without a manager the signal is dropped.
    if (fManager) fManager->SignalEvent(fEventName, fEventType, fValue.get());
}

void TUISignalSender::Send(const std::string& Name, TUIEventType Type, TValuePtr Value) const {
    if (!fEventList) return;
    fEventList->Push(std::make_unique<TUISignalEvent>(fManager, Name, Type, std::move(Value)));
}

void TUISignalSender::SendText(const std::string& Name, TUIEventType Type,
                               const std::string& Text) const {
    if (!fEventList) return;
    // Checked before building the value, so an unconnected sender allocates nothing for a signal
    // it would drop.
    auto v = std::make_unique<TValue>();
    v->SetAsString(Text);
    Send(Name, Type, std::move(v));
}

void TUISignalSender::SendInteger(const std::string& Name, TUIEventType Type,
                                  int64_t Number) const {
    if (!fEventList) return;
    Send(Name, Type, IntegerValue(Number));
}

void TUISignalSender::SendFlag(const std::string& Name, TUIEventType Type, bool Flag) const {
    if (!fEventList) return;
    auto v = std::make_unique<TValue>();
    v->SetAsBoolean(Flag);
    Send(Name, Type, std::move(v));
}

} // namespace vesk
