#pragma once
// A UI signal as a queued work item, and the sender that patching threads use
// to push signals from any thread.
#include "config/Value.h"
#include "events/ComponentConst.h"
#include "events/QueueEvent.h"

#include <string>

namespace vesk {

class TThreadQueueList;
class TUIEventManager;

class TUISignalEvent : public TQueueEvent {
public:
    // Takes over the payload (null is valid). Always runs on the window's
    // thread, through Manager.
    TUISignalEvent(TUIEventManager* Manager, std::string AnEventName, TUIEventType AnEventType,
                   TValuePtr AValue);
    // Frees the payload.
    ~TUISignalEvent() override;

    void Execute() override;

    const std::string& EventName() const { return fEventName; }
    TUIEventType EventType() const { return fEventType; }
    PTValue Value() const { return fValue.get(); }

private:
    TUIEventManager* fManager; // not owned
    std::string fEventName;
    TUIEventType fEventType;
    TValuePtr fValue;
};

// Pushes UI signals onto a queue for the registry; safe from any thread.
// Copies are cheap and share the same queue. One made with the default
// constructor drops every signal (a run without a user interface).
class TUISignalSender {
public:
    TUISignalSender() = default;
    TUISignalSender(TThreadQueueList& EventList, TUIEventManager& Manager)
        : fEventList(&EventList), fManager(&Manager) {}

    // The sender gives up the payload here, whether or not it is delivered.
    void Send(const std::string& Name, TUIEventType Type = ueNone, TValuePtr Value = {}) const;
    void SendText(const std::string& Name, TUIEventType Type, const std::string& Text) const;
    // The whole 64-bit number is kept (file sizes may pass 2 GiB).
    void SendInteger(const std::string& Name, TUIEventType Type, int64_t Number) const;
    void SendFlag(const std::string& Name, TUIEventType Type, bool Flag) const;

    bool Connected() const { return fEventList != nullptr; }

private:
    TThreadQueueList* fEventList = nullptr;
    TUIEventManager* fManager = nullptr;
};

} // namespace vesk
