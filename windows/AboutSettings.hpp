#pragma once
// The About page: the icon, the name, the version, the manual update check and the licences of
// the two models, in a centred column.

#include <QWidget>

#include <vector>

#include "runtime/Observable.hpp"

class QPushButton;

namespace lark::ui {

class AboutSettings final : public QWidget {
public:
    explicit AboutSettings(QWidget* parent = nullptr);

    static QString appVersion();
    QPushButton* checkButton() const { return check_; }

private:
    QPushButton* check_;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
