#pragma once
// The background of whole windows: the window colour when Reduce Transparency is on, else a thin
// translucent material of it. A window's root view derives from GlassWindow (or is one); the
// window is made translucent so the material shows, and the form follows A11yPrefs live. A view
// that paints for itself calls GlassWindow::paintEvent first.
//
//     class HistoryView final : public GlassWindow { ... };

#include <QWidget>

#include "runtime/Observable.hpp"

namespace lark::ui {

class GlassWindow : public QWidget {
public:
    explicit GlassWindow(QWidget* parent = nullptr);

    // The opacity of the material with Reduce Transparency off.
    static constexpr double materialOpacity = 0.86;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    runtime::Connection watch_;
};

}  // namespace lark::ui
