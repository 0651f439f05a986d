#pragma once
// Helpers of the UI tests that let the event loop run until something has
// happened. The programs run inside the QApplication of the shared Qt test
// main (tests/support/QtTestMain.cpp).
#include "TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <gtest/gtest.h>

#include <functional>
#include <string>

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

} // namespace vesktest
