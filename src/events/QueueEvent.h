#pragma once
// Base of the work items carried by the UI signal queue.
#include "events/LinkedList.h"

namespace vesk {

class TQueueEvent : public TLinkedObject {
public:
    TQueueEvent() = default;
    ~TQueueEvent() override = default;

    // True: may run on the delivery thread itself. False: must run on the
    // window's thread.
    bool ThreadSafe() const { return fThreadSafe; }
    void SetThreadSafe(bool Value) { fThreadSafe = Value; }

    virtual void Execute();

protected:
    bool fThreadSafe = true;
};

} // namespace vesk
