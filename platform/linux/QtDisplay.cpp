/*
 * Hands out the X display that Qt itself uses, or null without a QGuiApplication or when Qt runs
 * on another platform.
 */
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include "platform/linux/X11Desktop.hpp"

namespace lark::linux_ {

void* qtDisplay() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? static_cast<void*>(x11->display()) : nullptr;
}

}  // namespace lark::linux_
