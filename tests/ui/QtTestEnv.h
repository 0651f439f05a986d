#pragma once
// Shared set-up of the UI tests: one QApplication on Qt's offscreen platform
// (unless QT_QPA_PLATFORM names another, e.g. xcb under Xvfb), the web
// engine's flags, a private XDG_RUNTIME_DIR, and helpers that let the event
// loop run until something has happened.
#include "TestSupport.h"
#include "ui/QtEnvironment.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace vesktest {

// Runs the event loop until Pred holds or Ms milliseconds have passed;
// returns Pred's last value.
inline bool WaitFor(const std::function<bool()>& Pred, int Ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!Pred()) {
        if (t.elapsed() > Ms) return Pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets the event loop run for Ms milliseconds.
inline void Spin(int Ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < Ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

inline int RunQtTests(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A runtime folder of our own: the web engine and D-Bus put sockets there.
    std::string runtime = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                          "/vesk-ui-test-XXXXXX";
    if (mkdtemp(runtime.data())) {
        chmod(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    vesk::PrepareQtEnvironment();
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    RemoveTree(runtime);
    return rc;
}

} // namespace vesktest

#define VESK_QT_TEST_MAIN()                                                                        \
    int main(int argc, char** argv) {                                                              \
        return vesktest::RunQtTests(argc, argv);                                                   \
    }
