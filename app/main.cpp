/*
 * Sets up Qt, starts the application object and runs the event loop, which outlasts the last
 * window.
 */
#include <QApplication>

#include "app/LarkscriberApp.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Larkscriber");
    QApplication::setQuitOnLastWindowClosed(false);
    lark::LarkscriberApp larkscriber;
    larkscriber.start();
    return QApplication::exec();
}
