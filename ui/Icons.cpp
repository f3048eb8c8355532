/*
 * Turns symbol names into drawings: a name is looked up in the table, its icon name in an index of
 * the theme's files on disk, and the chosen file's alpha is filled with the requested colour.
 * Names with an empty icon are drawn as vector shapes, and unknown names or unloadable files end
 * in the neutral glyph, so a caller gets a picture rather than an error. The index is built once,
 * on first use, and paint keeps finished images in a static cache. That cache has no lock, so
 * paint must stay on one thread.
 */
#include "ui/Icons.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <map>

namespace lark::ui::Icons {

namespace {

// Also the folder name searched for under each data folder's icons directory.
constexpr const char* theme = "Adwaita";
// The table: a symbol name of the design, and the Adwaita symbolic icon that stands for it. An
// empty icon name means the symbol is drawn as a shape.
struct Entry {
    const char* symbol;
    // Must not be null, since callers read its first character to tell a shape from an icon.
    // Several symbols may share one icon.
    const char* icon;
};
constexpr Entry table[] = {
    {"arrow.down.circle.fill", "folder-download-symbolic"},
    {"arrow.down.doc", "document-save-symbolic"},
    {"arrow.down.doc.fill", "document-save-symbolic"},
    {"arrow.down.right.and.arrow.up.left", "view-restore-symbolic"},
    {"arrow.right", "go-next-symbolic"},
    {"arrow.triangle.2.circlepath", "view-refresh-symbolic"},
    {"arrow.up.forward.app", "window-new-symbolic"},
    {"arrow.up.left.and.arrow.down.right", "view-fullscreen-symbolic"},
    {"briefcase.fill", "package-x-generic-symbolic"},
    {"character.book.closed", "accessories-dictionary-symbolic"},
    {"character.bubble", "preferences-desktop-locale-symbolic"},
    {"checklist", "view-list-ordered-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"checkmark.circle", "emblem-ok-symbolic"},
    {"checkmark.seal", "emblem-default-symbolic"},
    {"circle", ""},
    {"circle.fill", ""},
    {"clock", "preferences-system-time-symbolic"},
    {"clock.arrow.circlepath", "document-open-recent-symbolic"},
    {"command", "preferences-desktop-keyboard-shortcuts-symbolic"},
    {"cpu", "computer-symbolic"},
    {"doc.on.clipboard", "edit-paste-symbolic"},
    {"doc.on.doc", "edit-copy-symbolic"},
    {"doc.text.fill", "x-office-document-symbolic"},
    {"ellipsis", "view-more-horizontal-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"face.smiling", "face-smile-symbolic"},
    {"film", "video-x-generic-symbolic"},
    {"folder", "folder-symbolic"},
    {"gearshape", "emblem-system-symbolic"},
    {"gearshape.fill", "emblem-system-symbolic"},
    {"globe", "web-browser-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"keyboard.fill", "input-keyboard-symbolic"},
    {"list.bullet", "view-list-bullet-symbolic"},
    {"magnifyingglass", "system-search-symbolic"},
    {"mic", "audio-input-microphone-symbolic"},
    {"mic.fill", "audio-input-microphone-symbolic"},
    {"minus", "list-remove-symbolic"},
    {"person.2.fill", "system-users-symbolic"},
    {"person.2.wave.2.fill", "system-users-symbolic"},
    {"power", "system-shutdown-symbolic"},
    {"record.circle", "media-record-symbolic"},
    {"selection.pin.in.out", "edit-select-all-symbolic"},
    {"sparkles", "starred-symbolic"},
    {"stop.circle", "process-stop-symbolic"},
    {"stop.fill", "media-playback-stop-symbolic"},
    {"text.badge.star", "format-text-rich-symbolic"},
    {"text.quote", "format-justify-left-symbolic"},
    {"trash", "user-trash-symbolic"},
    {"wand.and.stars", "document-edit-symbolic"},
    {"waveform", "audio-volume-high-symbolic"},
    {"xmark", "window-close-symbolic"},
    {"xmark.circle", "process-stop-symbolic"},
};

// Exact, case-sensitive match by linear scan. The pointer refers to the static table, so it stays
// valid; null means the name is unknown.
const Entry* find(std::string_view symbol) {
    for (const Entry& e : table) {
        if (symbol == e.symbol) return &e;
    }
    return nullptr;
}

// The theme's symbolic icons by name: for each, its files by pixel size.
using Index = QHash<QString, std::map<int, QString>>;

// An unset and an empty variable are treated alike and give the standard folders. The order
// matters, because index prefers earlier folders.
QStringList dataDirs() {
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty()) dirs = QStringLiteral("/usr/local/share:/usr/share");
    return dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

const Index& index() {
    // Scanned once per process: icons installed later are not seen until a restart. With no theme
    // folder the index is empty and lookups simply fail.
    static const Index built = [] {
        Index idx;
        const QString suffix = QStringLiteral(".symbolic.png");
        for (const QString& base : dataDirs()) {
            const QDir root(base + QStringLiteral("/icons/") + QLatin1String(theme));
            if (!root.exists()) continue;
            for (const QString& sizeDir : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                // The size is the number before the first x: "16x16" gives 16. Folders such as
                // "scalable" have no leading number and are skipped.
                const int x = sizeDir.indexOf(QLatin1Char('x'));
                bool ok = false;
                const int px = x > 0 ? sizeDir.left(x).toInt(&ok) : 0;
                if (!ok) continue;
                QDirIterator it(root.filePath(sizeDir), {QStringLiteral("*") + suffix},
                                QDir::Files, QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    const QString path = it.next();
                    QString name = QFileInfo(path).fileName();
                    // Removes the whole double suffix, so "go-next-symbolic.symbolic.png" is
                    // stored as "go-next-symbolic", the form the table uses.
                    name.chop(suffix.size());
                    // emplace leaves an existing entry alone, which is what gives the first folder
                    // its precedence.
                    idx[name].emplace(px, path);  // the first data folder wins
                }
            }
        }
        return idx;
    }();
    return built;
}

// The file for drawing at `pixels`: the smallest one at least that big, else the biggest.
QString fileFor(const QString& icon, int pixels) {
    // An empty result means no file of any size is known for the icon.
    const auto it = index().find(icon);
    if (it == index().end() || it->empty()) return {};
    const auto& sizes = *it;
    // With files of 16, 24 and 48, a request for 20 takes 24, and one for 64 finds nothing big
    // enough and takes 48. Scaling down is preferred because it loses less sharpness than scaling
    // up.
    const auto fit = sizes.lower_bound(pixels);
    return fit != sizes.end() ? fit->second : sizes.rbegin()->second;
}

void paintShape(QPainter& p, const QRectF& box, std::string_view symbol, const QColor& color) {
    const double d = std::min(box.width(), box.height());
    const QRectF square(box.center().x() - d / 2, box.center().y() - d / 2, d, d);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (symbol == "circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The inset of 8% on each side leaves a circle of 84% of the edge.
        p.drawEllipse(square.adjusted(d * 0.08, d * 0.08, -d * 0.08, -d * 0.08));
    } else if (symbol == "circle") {
        // The pen straddles its path, so the path moves in by another half width to give the
        // outline the same outer edge as the filled circle. For d = 16, w is 1.44 and the inset is
        // 1.28 + 0.72 = 2.
        const double w = std::max(1.0, d * 0.09);
        p.setPen(QPen(color, w));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(square.adjusted(d * 0.08 + w / 2, d * 0.08 + w / 2, -d * 0.08 - w / 2,
                                      -d * 0.08 - w / 2));
    } else {
        // The neutral glyph of a symbol without an icon.
        const double w = std::max(1.0, d * 0.09);
        // Reached by an unknown name and also by a known symbol whose icon file could not be
        // loaded.
        const QRectF r = square.adjusted(d * 0.18, d * 0.18, -d * 0.18, -d * 0.18);
        QPainterPath path;
        path.addRoundedRect(r, d * 0.12, d * 0.12);
        p.setPen(QPen(color, w));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    p.restore();
}

}  // namespace

std::vector<std::string> symbols() {
    std::vector<std::string> out;
    for (const Entry& e : table) out.emplace_back(e.symbol);
    return out;
}

QString themeName(std::string_view symbol) {
    const Entry* e = find(symbol);
    // An empty result covers both drawn shapes and unknown names; use available to tell them
    // apart.
    return e ? QString::fromLatin1(e->icon) : QString();
}

bool available(std::string_view symbol) {
    const Entry* e = find(symbol);
    if (!e) return false;
    if (*e->icon == '\0') return true;
    // The 16 does not restrict the answer, since fileFor returns some file whenever the icon has
    // one. The file is not opened, so a damaged one still counts as available.
    return !fileFor(QString::fromLatin1(e->icon), 16).isEmpty();
}

// Keeps the input's order and repeats.
std::vector<std::string> unmatched(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (!available(n)) out.push_back(n);
    }
    return out;
}

QImage image(std::string_view symbol, int pixels, const QColor& color) {
    // Keeps the image valid for a zero or negative size, as a painter cannot draw on a null image.
    pixels = std::max(1, pixels);
    QImage out(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels; without the fill they would show around the symbol.
    out.fill(Qt::transparent);
    const Entry* e = find(symbol);
    const QString file = e && *e->icon ? fileFor(QString::fromLatin1(e->icon), pixels) : QString();
    QImage source;
    if (!file.isEmpty()) source.load(file);
    QPainter p(&out);
    // Covers a missing icon and a failed load alike.
    if (source.isNull()) {
        paintShape(p, QRectF(0, 0, pixels, pixels), e ? symbol : std::string_view{}, color);
        return out;
    }
    // The symbolic icon's alpha is the mask; the colour is the caller's.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(0, 0, pixels, pixels), source);
    // SourceIn keeps the fill only where the icon has alpha and multiplies the two: a half-covered
    // edge pixel under a colour of alpha 0.5 ends at 0.25. The icon must therefore be drawn first.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), color);
    return out;
}

void paint(QPainter& painter, const QRectF& box, std::string_view symbol, const QColor& color) {
    const double d = std::min(box.width(), box.height());
    if (d <= 0) return;
    const QRectF square(box.center().x() - d / 2, box.center().y() - d / 2, d, d);
    const Entry* e = find(symbol);
    // Shapes are drawn straight into the caller's painter and skip the cache. An unknown name is
    // passed on as an empty one, which selects the neutral glyph.
    if (!e || *e->icon == '\0') {
        paintShape(painter, square, e ? symbol : std::string_view{}, color);
        return;
    }
    // Rendered at the device's pixel size, cached by name, size and colour.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // An edge of 16 on a display of ratio 2 renders 32 pixels, which are then drawn back into 16
    // units and stay sharp. Only the device ratio is counted, not a scale set on the painter.
    const int pixels = static_cast<int>(std::ceil(d * dpr));
    static QHash<QString, QImage> cache;
    // Keyed by icon rather than symbol, so "mic" and "mic.fill" share an image. The colour
    // includes its alpha, so different opacities are separate entries.
    const QString key = QString::fromLatin1(e->icon) + QLatin1Char('@') + QString::number(pixels) +
                        QLatin1Char('#') + QString::number(color.rgba(), 16);
    auto it = cache.find(key);
    if (it == cache.end()) {
        // Bounds memory by dropping everything at once, for instance after many colours or sizes.
        // It must run before the insert, as clearing afterwards would invalidate the iterator used
        // below.
        if (cache.size() > 512) cache.clear();
        it = cache.insert(key, image(symbol, pixels, color));
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(square, *it);
    painter.restore();
}

}  // namespace lark::ui::Icons
