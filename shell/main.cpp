#include <QApplication>

#include <cstdio>

#include "app/BuildInfo.hpp"
#include "shell/LarkscriberApp.hpp"
#include "platform/linux/DictationBusService.hpp"

int main(int argc, char** argv) {
    // `larkscriber --toggle-dictation` and its kin: a key bound in the desktop's own settings
    // asks the running program over the session bus, and this process ends.
    if (argc == 2) {
        if (const auto method = lark::linux_::DictationBusService::methodForOption(argv[1])) {
            if (const auto problem = lark::linux_::DictationBusService::call(*method)) {
                std::fprintf(stderr, "larkscriber: Larkscriber does not answer: %s\n", problem->c_str());
                return 1;
            }
            return 0;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Larkscriber");
    // Our desktop entry's name: the desktop matches our windows to the installed entry by it.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(lark::build::bundleIdentifier));
    QApplication::setQuitOnLastWindowClosed(false);
    lark::LarkscriberApp larkscriber(lark::LarkscriberApp::runningExecutable());
    larkscriber.start();
    return QApplication::exec();
}
