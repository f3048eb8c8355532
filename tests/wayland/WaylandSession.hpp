#pragma once
// The field applications the Wayland tests type into.
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lark::wayland_test {

using namespace std::chrono_literals;

// One of the field applications, running until destroyed; every line it prints is kept.
class FieldsApp {
public:
    FieldsApp(const QString& program, const QStringList& arguments);
    ~FieldsApp();
    // False when it did not print "ready" in time.
    bool waitReady();
    int pid() const;
    // The text of the field as it last reported it ("<name> <text>" lines); none when it did not.
    std::optional<std::string> reported(const std::string& field);
    // How often it reported that field changing.
    int changes(const std::string& field);

private:
    void read();
    std::unique_ptr<QProcess> process_;
    std::vector<std::string> lines_;
};

}  // namespace lark::wayland_test
