#pragma once
// Setting and clearing an environment variable the same way on Linux and
// in the Windows build (whose C runtime names the calls differently).
#include <cstdlib>

namespace vesktest {

inline void SetEnv(const char* Name, const char* Value) {
#ifdef _WIN32
    _putenv_s(Name, Value);
#else
    ::setenv(Name, Value, 1);
#endif
}

inline void UnsetEnv(const char* Name) {
#ifdef _WIN32
    _putenv_s(Name, ""); // an empty value removes it there
#else
    ::unsetenv(Name);
#endif
}

} // namespace vesktest
