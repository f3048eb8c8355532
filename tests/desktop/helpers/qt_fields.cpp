// A Qt 6 window with one line edit ("entry"), for the text insertion tests on Wayland. The first
// argument is its starting text. Prints "ready" once the window is active with the entry focused.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit entry;
    entry.setAccessibleName("entry");
    entry.setWindowTitle("Qt fields");
    if (argc > 1) entry.setText(QString::fromUtf8(argv[1]));
    entry.resize(400, 40);
    entry.show();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!entry.isActiveWindow() || !entry.hasFocus()) return;
        poll.stop();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    poll.start(20);
    return app.exec();
}
