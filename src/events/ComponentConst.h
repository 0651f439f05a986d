#pragma once
// Kinds of UI signals, the handler shape and the names of the signals the
// patching threads send.
#include "config/Value.h"

#include <cstdint>
#include <functional>

namespace vesk {

// What a signal's payload means; the order is part of the interface.
enum TUIEventType : uint8_t {
    ueNone,    // no payload: a plain notification
    ueEnable,  // flag: enable (true) or disable (false) the receiver
    ueVisible, // flag: show (true) or hide (false) the receiver
    uePart,    // integer: parts completed
    ueMax,     // integer: total parts
    ueContext, // string: a text to display
};

// A UI signal handler: (kind, payload or null, the receiver given at
// registration). The payload belongs to the signal: never keep or free it.
using TUICallBack = std::function<void(TUIEventType AnEventType, PTValue AValue, void* AData)>;

// The signals the patching threads send, spelled as they send them.
inline constexpr const char* cSignalFailed = "failed";
inline constexpr const char* cSignalComplete = "complete";
inline constexpr const char* cSignalLockUI = "LockUI";
inline constexpr const char* cSignalUnlockUI = "UnlockUI";
inline constexpr const char* cSignalProgress = "progress";
inline constexpr const char* cSignalStatus = "status";

} // namespace vesk
