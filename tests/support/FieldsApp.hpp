#pragma once
// One of the field programs the desktop and Wayland tests type into (tests/desktop/helpers),
// running until destroyed. Every line it prints is kept: "ready" once its window is up, and the
// "<name> <text>" reports of its fields.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/QtApp.hpp"

namespace lark::test {

class FieldsApp {
public:
    FieldsApp(const QString& program, const QStringList& arguments,
              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
        : process_(std::make_unique<QProcess>()) {
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->setProcessEnvironment(environment);
        process_->start(program, arguments);
    }
    ~FieldsApp() {
        process_->kill();
        process_->waitForFinished(5000);
    }
    FieldsApp(const FieldsApp&) = delete;
    FieldsApp& operator=(const FieldsApp&) = delete;

    // False when it did not start or print "ready" in time (Qt's loop runs meanwhile).
    bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        if (!process_->waitForStarted(5000)) return false;
        return runQtUntil([&] { return seen("ready"); }, limit);
    }
    int pid() const { return static_cast<int>(process_->processId()); }

    // Every line printed so far (since the last forget()).
    const std::vector<std::string>& lines() {
        read();
        return lines_;
    }
    bool seen(const std::string& line) {
        const auto& all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Forgets what was printed so far: a test then sees only what comes after.
    void forget() {
        read();
        lines_.clear();
    }
    // The text of the field as it last reported it; none when it did not.
    std::optional<std::string> reported(const std::string& field) {
        std::optional<std::string> last;
        for (const auto& l : lines()) {
            if (l.rfind(field + " ", 0) == 0) last = l.substr(field.size() + 1);
        }
        return last;
    }
    // How often it reported that field changing.
    int changes(const std::string& field) {
        const auto& all = lines();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(field + " ", 0) == 0; }));
    }

private:
    void read() {
        while (process_->canReadLine()) {
            auto line = process_->readLine();
            if (line.endsWith('\n')) line.chop(1);
            lines_.push_back(line.toStdString());
        }
    }

    std::unique_ptr<QProcess> process_;
    std::vector<std::string> lines_;
};

}  // namespace lark::test
