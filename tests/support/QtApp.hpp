#pragma once
// The one Qt application object of a test executable, and a way to let its event loop run until
// something has happened. Core and view tests draw off screen; desktop tests ask for the real
// display (the first call decides).

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace lark::test {

enum class QtDisplay { offscreen, desktop };

inline QApplication& qtApplication(QtDisplay display = QtDisplay::offscreen) {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return *existing;
    }
    static int argc = 1;
    static char name[] = "lark-test";
    static char* argv[] = {name, nullptr};
    if (display == QtDisplay::offscreen) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Never destroyed: tearing Qt down from the exit handlers, after the platform's own
    // statics are gone, crashes.
    static QApplication* app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return *app;
}

// Runs Qt's event loop until pred() holds or `limit` of wall time has passed; returns pred().
// For adapters that talk to real desktop services; core behaviour is tested on the virtual clock.
inline bool runQtUntil(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (pred()) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = false;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        held = pred();  // asked once per round: it may consume what it looks at
        if (held || std::chrono::steady_clock::now() >= deadline) loop.quit();
    });
    poll.start();
    loop.exec();
    return held;
}

}  // namespace lark::test
