#pragma once
// What a helper program printed, a line each, as a test collects it while it waits.

#include <QProcess>

#include <algorithm>
#include <string>
#include <vector>

namespace lark::test {

struct ProcessLines {
    std::vector<std::string> lines;

    // Takes every whole line the process has printed so far.
    void readFrom(QProcess& process) {
        while (process.canReadLine()) lines.push_back(process.readLine().trimmed().toStdString());
    }
    bool seen(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    void clear() { lines.clear(); }
};

}  // namespace lark::test
