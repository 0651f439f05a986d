// The main of the test programs that run inside a QApplication (the ones
// tests/CMakeLists.txt lists in VESK_QT_TEST_MAIN): Qt's offscreen platform
// unless QT_QPA_PLATFORM names another (xcb under Xvfb, to watch a test),
// the web engine's set-up that the programs make too, and a runtime folder
// of the program's own for the sockets the web engine and D-Bus put there.
#include "TestSupport.h"
#include "ui/QtEnvironment.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const vesktest::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    vesk::PrepareQtEnvironment();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
