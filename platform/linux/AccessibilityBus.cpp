/*
 * Reads and writes one D-Bus property through blocking calls on the session bus, with failures
 * reported as false.
 */
#include "platform/linux/AccessibilityBus.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

namespace lark::linux_ {

namespace {

// Applies to each call; enabling makes a write and then a read, so it can wait about twice this
// long.
constexpr int timeoutMs = 500;

QDBusMessage propertiesCall(const char* method) {
    return QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                          "org.freedesktop.DBus.Properties", method);
}

}  // namespace

bool accessibilityBusEnabled() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = propertiesCall("Get");
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    // Get wraps the value in a D-Bus variant, which has to be unwrapped first; a reply of another
    // type ends up as false.
    return reply.arguments().front().value<QDBusVariant>().variant().toBool();
}

bool enableAccessibilityBus() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = propertiesCall("Set");
    // Set expects its value as a variant; a bare bool would give the message a different
    // signature.
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
         << QVariant::fromValue(QDBusVariant(true));
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return false;
    // A reply only says the write was accepted, so the result comes from reading the property
    // back.
    return accessibilityBusEnabled();
}

}  // namespace lark::linux_
