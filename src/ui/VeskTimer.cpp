/*
 * Maps the registry's own ids to Qt timers started on this object. timerEvent turns a Qt timer id
 * back into a registry id, and Tick calls the stored function, killing the timer when it answers
 * false. The object is moved to the handle's thread so its timers fire there.
 */
#include "ui/VeskTimer.h"

#include <QTimerEvent>

namespace vesk {

TVeskTimer::TVeskTimer(QObject* AHandle) : fHandle(AHandle) {
    if (fHandle) moveToThread(fHandle->thread());
}

TVeskTimer::~TVeskTimer() {
    for (const auto& [id, slot] : fSlots)
        killTimer(slot.NativeID);
}

uintptr_t TVeskTimer::Add(int Elapse, TTimerFunction TimerFunc) {
    const uintptr_t id = uintptr_t(++fHighestID);
    // startTimer answers 0 when it fails; such a slot keeps its id but is never looked up by
    // timerEvent, so it never ticks.
    const int native = startTimer(Elapse, Qt::PreciseTimer);
    fSlots[id] = TSlot{std::move(TimerFunc), native};
    if (native != 0) fByNativeID[native] = id;
    return id;
}

void TVeskTimer::Kill(uintptr_t ID) {
    const auto it = fSlots.find(ID);
    if (it == fSlots.end()) return;
    if (it->second.NativeID != 0) {
        killTimer(it->second.NativeID);
        fByNativeID.erase(it->second.NativeID);
    }
    fSlots.erase(it);
    // Only the highest id comes free again, so HighestID + 1 is never in use.
    if (ID == uintptr_t(fHighestID)) --fHighestID;
}

bool TVeskTimer::Exists(const TTimerFunction& TimerFunc) const {
    for (const auto& [id, slot] : fSlots)
        if (slot.Function.SameAs(TimerFunc)) return true;
    return false;
}

void TVeskTimer::Tick(uintptr_t ID) {
    const auto it = fSlots.find(ID);
    if (it == fSlots.end()) return;
    // A copy: the method may add or kill timers meanwhile.
    const TTimerFunction function = it->second.Function;
    if (!function(ID)) Kill(ID);
}

void TVeskTimer::timerEvent(QTimerEvent* Event) {
    const auto it = fByNativeID.find(Event->timerId());
    if (it != fByNativeID.end()) Tick(it->second);
}

} // namespace vesk
