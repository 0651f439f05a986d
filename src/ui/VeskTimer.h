#pragma once
// The window's own timer registry: timers are numbered 1, 2, ... by the
// registry itself (the highest number in use plus one), each calls a bound
// method with its number, and a method that answers false ends its timer.
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

namespace vesk {

// A bound method taking the timer's id; false asks for the timer to end. It
// remembers its object and method, so the registry can tell whether a given
// method already has a timer.
class TTimerFunction {
public:
    TTimerFunction() = default;
    template <class T>
    TTimerFunction(T* Object, bool (T::*Method)(uintptr_t))
        : fObject(Object), fMethod(reinterpret_cast<const char*>(&Method), sizeof Method),
          fCall([Object, Method](uintptr_t ID) { return (Object->*Method)(ID); }) {}

    bool operator()(uintptr_t ID) const { return fCall ? fCall(ID) : false; }
    // The same object and the same method.
    bool SameAs(const TTimerFunction& Other) const {
        return fObject == Other.fObject && fMethod == Other.fMethod;
    }

private:
    const void* fObject = nullptr;
    std::string fMethod; // the member pointer's bytes
    std::function<bool(uintptr_t)> fCall;
};

class TVeskTimer : public QObject {
    Q_OBJECT
public:
    // AHandle receives nothing itself: the timers run on its thread.
    explicit TVeskTimer(QObject* AHandle);
    // Stops every timer.
    ~TVeskTimer() override;

    // Starts a timer of Elapse milliseconds; returns its id.
    uintptr_t Add(int Elapse, TTimerFunction TimerFunc);
    // Stops and forgets a timer; unknown ids are ignored.
    void Kill(uintptr_t ID);
    bool Exists(const TTimerFunction& TimerFunc) const;
    // Runs the timer's method; ends the timer when it answers false.
    void Tick(uintptr_t ID);

    int32_t HighestID() const { return fHighestID; }
    size_t Count() const { return fSlots.size(); }

protected:
    void timerEvent(QTimerEvent* Event) override;

private:
    struct TSlot {
        TTimerFunction Function;
        int NativeID = 0;
    };
    QObject* fHandle;
    std::map<uintptr_t, TSlot> fSlots;
    int32_t fHighestID = 0;
    std::unordered_map<int, uintptr_t> fByNativeID;
};

} // namespace vesk
