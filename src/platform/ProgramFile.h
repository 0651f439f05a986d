#pragma once
// Programs the patcher replaces (the game client and the programs the server
// lists beside it).
#include <string>

namespace vesk {

// Puts the program From in place of To: From is made executable by whoever
// may read it, its data and permissions are made durable, and only then is
// it renamed over To, whose folder is flushed. A power cut at any point
// leaves To as it was or as From, whole and runnable. False (From left where
// it is) when a step fails.
bool PlaceProgram(const std::string& From, const std::string& To);

} // namespace vesk
