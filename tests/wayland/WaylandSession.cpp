#include "tests/wayland/WaylandSession.hpp"

#include "tests/support/QtApp.hpp"

#include <optional>

// The accessibility library keeps a string it was sent while dispatching for the life of the
// process. Its frames show only in a full unwind. (One definition for the whole program.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace lark::wayland_test {

FieldsApp::FieldsApp(const QString& program, const QStringList& arguments)
    : process_(std::make_unique<QProcess>()) {
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(program, arguments);
}

FieldsApp::~FieldsApp() {
    process_->kill();
    process_->waitForFinished(5000);
}

void FieldsApp::read() {
    while (process_->canReadLine()) {
        auto line = process_->readLine();
        if (line.endsWith('\n')) line.chop(1);
        lines_.push_back(line.toStdString());
    }
}

bool FieldsApp::waitReady() {
    if (!process_->waitForStarted(5000)) return false;
    return test::runQtUntil([&] {
        read();
        for (const auto& l : lines_) {
            if (l == "ready") return true;
        }
        return false;
    }, 15s);
}

int FieldsApp::pid() const { return static_cast<int>(process_->processId()); }

std::optional<std::string> FieldsApp::reported(const std::string& field) {
    read();
    std::optional<std::string> last;
    for (const auto& l : lines_) {
        if (l.rfind(field + " ", 0) == 0) last = l.substr(field.size() + 1);
    }
    return last;
}

int FieldsApp::changes(const std::string& field) {
    read();
    int n = 0;
    for (const auto& l : lines_) n += l.rfind(field + " ", 0) == 0;
    return n;
}

}  // namespace lark::wayland_test
