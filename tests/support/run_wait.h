#pragma once

#include "gui/window/main_window.h"

#include <QCoreApplication>
#include <QTest>

// True once the window's worker thread has ended and its last queued signals are handled.
inline bool run_ended(const MainWindow &window)
{
    if (window.worker_running()) return false;
    QCoreApplication::sendPostedEvents();
    return true;
}

// Waits for a window's run to end, then checks that Start is back: a run that leaves it disabled
// fails at once instead of waiting out the time-out.
#define WAIT_FOR_RUN_END_OF(window, timeout)                                                                 \
    do {                                                                                                     \
        QTRY_VERIFY_WITH_TIMEOUT(run_ended(window), timeout);                                                \
        QVERIFY2((window).start_btn->isEnabled(), "Start is still disabled after the run");                  \
    } while (false)
