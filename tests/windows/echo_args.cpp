// The child of the process tests: writes the arguments it was given (after
// the first, the file to write) to that file, each ended by a zero byte, as
// the C runtime split them from the command line.
#include <cstdio>
#include <string>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::string out;
    for (int i = 2; i < argc; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(size_t(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
        out += s; // with its terminating zero
    }
    FILE* f = _wfopen(argv[1], L"wb");
    if (!f) return 3;
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
    return 0;
}
