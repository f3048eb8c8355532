/*
 * Shows the transcription queue as a drop zone, a list of rows and a bar with the progress.
 * Dropped and chosen files meet in handleDrop(), which checks the Whisper model and passes them to
 * the queue. A change of the jobs then calls refresh(), which deletes the rows and builds new
 * ones, so a row shows one snapshot of its job and is not updated in place. The drop zone animates
 * with the view's own animator and has to be destroyed before it.
 */
#include "windows/FilesView.hpp"

#include <QAbstractButton>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ui/ActionBar.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/Animator.hpp"
#include "ui/AppBadge.hpp"
#include "ui/ColorTokens.hpp"
#include "ui/IconTile.hpp"
#include "ui/Icons.hpp"
#include "ui/Shapes.hpp"
#include "ui/StatusBadge.hpp"
#include "ui/Text.hpp"
#include "ui/Theme.hpp"
#include "windows/ClearScrollArea.hpp"
#include "windows/ElidedLabel.hpp"
#include "windows/FileReveal.hpp"
#include "windows/Hairline.hpp"
#include "windows/InkLabel.hpp"
#include "windows/MediaChooser.hpp"
#include "windows/WindowHeader.hpp"

namespace fs = std::filesystem;

namespace lark::ui {

namespace {

// Blends the four channels, opacity included, in a straight line: an opacity of 0.18 towards 1
// gives 0.59 halfway. The clamp keeps the channels in the range fromRgbF takes, even if an
// animated t runs past its ends.
QColor mix(const QColor& a, const QColor& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                            static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// A text button drawn as a link in the accent colour.
class LinkButton final : public QAbstractButton {
public:
    LinkButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
        setText(title);
        setFont(Theme::font(12));
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
    }
    // QAbstractButton brings no size or look of its own, so both are supplied here. Rounding up
    // and adding 2 keeps the text from being cut: an advance of 71.3 gives a width of 74.
    QSize sizeHint() const override {
        const QFontMetricsF m(font());
        return {static_cast<int>(std::ceil(m.horizontalAdvance(text()))) + 2,
                static_cast<int>(std::ceil(m.height()))};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(font());
        p.setPen(isDown() ? Theme::accent(this).darker(120) : Theme::accent(this));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// A borderless button that shows one symbol.
class SymbolButton final : public QAbstractButton {
public:
    // The help text serves as tooltip and as accessible name, since a button with only a symbol
    // has no text to read out.
    SymbolButton(std::string symbol, const QString& help, QWidget* parent)
        : QAbstractButton(parent), symbol_(std::move(symbol)) {
        setToolTip(help);
        setAccessibleName(help);
        setFixedSize(20, 20);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The 14 pixel symbol sits in the middle of the fixed 20 pixels, with 3 on each side.
        Icons::paint(p, QRectF(3, 3, 14, 14), symbol_,
                     isDown() ? Theme::primary(this) : Theme::secondary(this));
    }

private:
    std::string symbol_;
};

// One queued file: its tile, its name over its folder, its state and, once done, the button that
// shows its text file.
class FileJobRow final : public QWidget {
public:
    FileJobRow(const FileJob& job, std::function<void()> reveal, QWidget* parent)
        : QWidget(parent) {
        setObjectName("files.row");
        // A failure without a message counts as not failed here: the row keeps its normal height
        // and gets no reason line, while the badge still says that the job failed.
        const bool failed = job.state.is(FileJobState::Case::failed) && !job.state.message().empty();
        // a failed job's reason takes a line of its own below the folder
        setFixedHeight(failed ? 44 + reasonLine : 44);
        // Qt sends the hover events that event() waits for only to widgets with this attribute.
        setAttribute(Qt::WA_Hover);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 0, 8, 0);
        row->setSpacing(12);
        // Video and audio differ in the tile alone, in both its symbol and its colour.
        const bool video = FilesView::isVideo(job.url);
        auto* tile = new IconTile(video ? "film" : "waveform",
                                  Theme::standard(video ? StandardColor::pink : StandardColor::teal, this),
                                  24, this);
        tile->setObjectName("files.row.tile");
        row->addWidget(tile);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addStretch(1);  // the lines sit together in the middle of the row
        // A long name loses its middle, so its beginning and its extension stay readable.
        auto* name = new ElidedLabel(Theme::font(13, Weight::medium), Qt::ElideMiddle,
                                     [](const QWidget* w) { return Theme::primary(w); }, this);
        name->setObjectName("files.row.name");
        name->setText(QString::fromStdString(job.url.filename().string()));
        texts->addWidget(name);
        // A long path loses its beginning, because the innermost folders say more about where the
        // file lies.
        auto* folder = new ElidedLabel(Theme::font(11), Qt::ElideLeft,
                                       [](const QWidget* w) { return Theme::secondary(w); }, this);
        folder->setObjectName("files.row.folder");
        folder->setText(QString::fromStdString(job.url.parent_path().string()));
        texts->addWidget(folder);
        if (failed) {
            // A failed job says why in its row, not only in the badge's tooltip.
            auto* reason = new ElidedLabel(Theme::font(11), Qt::ElideRight, [](const QWidget* w) {
                return Theme::standard(StandardColor::red, w);
            }, this);
            reason->setObjectName("files.row.reason");
            reason->setText(QString::fromStdString(job.state.message()));
            texts->addWidget(reason);
        }
        // Together with the stretch above the name, this one centres the lines; without it they
        // would sink to the bottom.
        texts->addStretch(1);
        row->addLayout(texts, 1);
        row->addSpacing(0);
        row->addWidget(stateView(job.state));
        // The button is limited to finished jobs, as there is no finished text file to show before
        // that.
        if (job.state.is(FileJobState::Case::done)) {
            auto* show = new SymbolButton("magnifyingglass",
                                          localized("Show in the file manager", "Im Dateimanager zeigen"),
                                          this);
            show->setObjectName("files.row.reveal");
            connect(show, &QAbstractButton::clicked, this, [reveal] { reveal(); });
            row->addWidget(show);
        }
    }

protected:
    // Keeps the hover state for paintEvent and asks for a repaint. The event still goes to
    // QWidget, so its usual handling is not lost.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
            hovering_ = event->type() == QEvent::HoverEnter;
            update();
        }
        return QWidget::event(event);
    }
    // Draws just the background behind the child widgets; a row that is not hovered needs none.
    void paintEvent(QPaintEvent*) override {
        if (!hovering_) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Shapes::rounded(QRectF(rect()), 8), ColorTokens::hoverFill(this));
    }

private:
    // Height added for the reason, which makes a failed row 44 + 15 = 59 pixels tall. The row's
    // height is fixed, so a bigger reason font needs a bigger value here.
    static constexpr int reasonLine = 15;

    // Waiting, done and failed return a badge from inside the switch. Working leaves the switch
    // and gets a moving bar with a caption instead.
    QWidget* stateView(const FileJobState& state) {
        switch (state.kind()) {
            case FileJobState::Case::waiting:
                return badge(localized("Waiting", "Wartet"), Theme::secondary(this));
            case FileJobState::Case::done:
                return badge(localized("Done", "Fertig"), Theme::standard(StandardColor::green, this));
            case FileJobState::Case::failed: {
                auto* b = badge(localized("Failed", "Fehler"), Theme::standard(StandardColor::red, this));
                // The reason line in the row may be cut short at the right; the tooltip holds the
                // message in full.
                b->setToolTip(QString::fromStdString(state.message()));
                return b;
            }
            case FileJobState::Case::working: break;
        }
        auto* working = new QWidget(this);
        working->setObjectName("files.row.working");
        auto* line = new QHBoxLayout(working);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        auto* spinner = new QProgressBar(working);
        // An equal minimum and maximum of 0 make Qt show a busy bar without a percentage, since
        // the job's state gives no measure of progress here.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(32, 6);
        line->addWidget(spinner);
        line->addWidget(new InkLabel(localized("Transcribing", "Schreibt mit"),
                                     Theme::font(11, Weight::semibold),
                                     [](const QWidget* w) { return Theme::secondary(w); }, working));
        return working;
    }
    StatusBadge* badge(const QString& title, QColor tint) {
        auto* b = new StatusBadge(title, tint, this);
        b->setObjectName("files.row.state");
        return b;
    }

    bool hovering_ = false;
};

}  // namespace

// --- DropZone -------------------------------------------------------------------------------------

struct DropZone::Parts {
    // The callback repaints the zone when the emphasis moves, which is what makes the animation
    // visible. It holds a plain pointer to the zone, so the value must not outlive it; as a part
    // owned by the zone it does not.
    Parts(Animator& animator, DropZone* zone) : emphasis(animator, 0.0, [zone] { zone->update(); }) {}
    Animated<double> emphasis;
    QLabel* text = nullptr;
    LinkButton* link = nullptr;
};

// The order of the layout's items matters: a stretch, the room for the symbol, the text, the link
// and a stretch. setCompact() finds the room by its index 1, so an item added before it would
// break that lookup.
DropZone::DropZone(Animator& animator, std::function<void()> choose, QWidget* parent)
    : QWidget(parent), parts_(std::make_unique<Parts>(animator, this)) {
    setObjectName("files.dropZone");
    setFixedHeight(tallHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(8);
    column->addStretch(1);
    column->addSpacing(36);  // the symbol is painted in this room
    parts_->text = new QLabel(localized("Drop audio, video, or a folder",
                                        "Audio, Video oder einen Ordner ablegen"),
                              this);
    parts_->text->setObjectName("files.dropText");
    parts_->text->setFont(Theme::font(13, Weight::medium));
    parts_->text->setAlignment(Qt::AlignCenter);
    column->addWidget(parts_->text);
    parts_->link = new LinkButton(localized("Choose Files…", "Dateien wählen…"), this);
    parts_->link->setObjectName("files.link");
    connect(parts_->link, &QAbstractButton::clicked, this, [choose] { choose(); });
    column->addWidget(parts_->link, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

// Defined here, where Parts is complete, because the unique_ptr has to be able to delete it.
DropZone::~DropZone() = default;

// A repeated call with the same value returns early and so does not start the running animation
// over.
void DropZone::setTargeted(bool targeted) {
    if (targeted == targeted_) return;
    targeted_ = targeted;
    parts_->emphasis.animate(targeted ? 1.0 : 0.0, Curve::spring(0.2, 0.85));
    // The symbol changes at once with targeted_, while the colours follow the animation; this
    // repaint shows the new symbol without waiting for the first step.
    update();
}

void DropZone::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    setFixedHeight(compact ? compactHeight : tallHeight);
    if (auto* column = static_cast<QVBoxLayout*>(layout())) {
        if (auto* room = column->itemAt(1)->spacerItem()) {
            // Resizes the room above the text to the symbol's present size. A layout is not told
            // of a changed spacer, so it must be invalidated to drop its cached sizes.
            room->changeSize(0, static_cast<int>(symbolSize()));
            column->invalidate();
        }
    }
    update();
}

double DropZone::emphasis() const { return parts_->emphasis.value(); }

// Depends on the flag and not on the emphasis, because a symbol cannot be blended the way the
// colours are.
std::string DropZone::symbol() const { return targeted_ ? "arrow.down.doc.fill" : "arrow.down.doc"; }

void DropZone::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // One number drives the fill, the outline and the symbol's colour, so they move from the
    // resting look at 0 to the accent look at 1 in step.
    const double t = emphasis();
    const QColor accent = Theme::accent(this);
    const QRectF r = QRectF(rect());
    p.fillPath(Shapes::rounded(r, 12),
               mix(ColorTokens::subtleFill(this), Theme::withOpacity(accent, 0.10), t));
    QPen dashes(mix(Theme::withOpacity(Theme::primary(this), 0.18), accent, t), 1.5);
    // Qt measures dashes in pen widths, so dividing by 1.5 gives dashes of 6 pixels and gaps of 4.
    // The flat cap keeps these lengths, since other caps would reach into the gaps.
    dashes.setDashPattern({6 / 1.5, 4 / 1.5});
    dashes.setCapStyle(Qt::FlatCap);
    dashes.setJoinStyle(Qt::MiterJoin);
    p.setPen(dashes);
    p.setBrush(Qt::NoBrush);
    // Half of the stroke lies outside its path. Moving the path in by 0.75, half the pen's width,
    // keeps the line inside the widget, and the radius shrinks to 11.25 so that it runs parallel
    // to the fill's edge.
    p.drawPath(Shapes::rounded(r.adjusted(0.75, 0.75, -0.75, -0.75), 12 - 0.75));
    // the symbol, light, in the room the layout keeps above the text
    const double size = symbolSize();
    const QRect text = parts_->text->geometry();
    // Placed from the text's actual position, so it follows the layout in both heights. With the
    // text's top at 80 and a size of 36, the box runs from 36 to 72 and leaves the column's
    // spacing of 8 below it.
    const QRectF box((r.width() - size) / 2, text.top() - 8 - size, size, size);
    Icons::paint(p, box, symbol(), mix(Theme::secondary(this), accent, t));
}

// --- FilesView ------------------------------------------------------------------------------------

FilesView::FilesView(AppModel& model)
    : model_(model),
      animator_(std::make_unique<Animator>(model.runtime())),
      chooser_(chooseMediaFiles),
      revealer_([&model](const fs::path& file) {
          // The fallback can run after the bus has answered, when the view may be closed already,
          // so both lambdas capture the model and not the view.
          revealInFileManager(file, [&model](const fs::path& folder) {
              const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
              model.platform().urlOpener.open(url.toString(QUrl::FullyEncoded).toStdString());
          });
      }) {
    setMinimumSize(520, 380);
    // The whole view takes drops, not just the zone; the zone only shows that a drag is over the
    // view.
    setAcceptDrops(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    header_ = new WindowHeader("doc.text.fill", StandardColor::teal,
                               localized("Transcribe files", "Dateien transkribieren"),
                               localized("Each recording becomes a text file next to the original.",
                                         "Jede Aufnahme wird zu einer Textdatei neben dem Original."),
                               {}, this);
    column->addWidget(header_);
    column->addWidget(new Hairline(false, this));

    auto* body = new QWidget(this);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(16, 16, 16, 16);
    bodyLayout->setSpacing(12);
    zone_ = new DropZone(*animator_, [this] { chooseFiles(); }, body);
    bodyLayout->addWidget(zone_);
    scroll_ = new ClearScrollArea(body);
    scroll_->setObjectName("files.scroll");
    list_ = new QWidget;
    list_->setObjectName("files.jobs");
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(2);
    // This stretch stays the last item for the life of the list. It holds the rows at the top, and
    // refresh() and rows() count on it being there.
    listLayout_->addStretch(1);
    scroll_->setContent(list_);
    bodyLayout->addWidget(scroll_, 1);
    // Takes the free height while the list is hidden, so the zone stays at the top of an empty
    // window.
    bodyLayout->addStretch(0);
    column->addWidget(body, 1);

    badge_ = new AppBadge({}, this);
    choose_ = new ActionBarButton(localized("Choose Files…", "Dateien wählen…"), {"⌘", "O"}, true,
                                  [this] { chooseFiles(); }, this);
    choose_->setObjectName("files.choose");
    column->addWidget(new ActionBar(badge_, choose_, this));
    auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    // The shortcut works while the focus is in this view or one of its children, and so does not
    // answer for other windows.
    open->setContext(Qt::WidgetWithChildrenShortcut);
    connect(open, &QShortcut::activated, this, [this] { chooseFiles(); });

    watch(watches_, [this] { refresh(); }, model_.files.jobs());
    refresh();
}

// Members are destroyed before the QWidget base deletes the child widgets. Left to that order, the
// animator would be gone while the zone's animated value still refers to it. Deleting the zone
// here also takes it out of its parent, so it is not deleted twice.
FilesView::~FilesView() {
    // the rows and the zone go before the animator they animate with
    delete zone_;
    zone_ = nullptr;
}

// Returns true even when nothing is queued, so the result tells that the drop was dealt with and
// not that jobs exist. The empty test comes first, so that an empty drop does not start the model
// check.
bool FilesView::handleDrop(const std::vector<fs::path>& urls) {
    if (urls.empty() || !model_.ensureModelReady(ModelID::whisper)) return true;
    model_.files.enqueue(urls, model_.engineLeases, model_.settings.language.get());
    return true;
}

// A chooser that runs an event loop lets the shortcut or a button fire again while it is open;
// importing_ turns that second call away.
void FilesView::chooseFiles() {
    if (importing_) return;
    importing_ = true;
    const auto chosen = chooser_(this);
    // Cleared before the files are handed over, so the flag covers just the time the chooser is
    // open.
    importing_ = false;
    if (!chosen.empty()) handleDrop(chosen);
}

// The path recorded with the job wins, as the text file may have been written under another name
// than the one derived from the recording.
fs::path FilesView::outputOf(const FileJob& job) {
    return job.transcript.empty() ? transcriptPath(job.url) : job.transcript;
}

void FilesView::revealOutput(const FileJob& job) { revealer_(outputOf(job)); }

// Keeps the order of the drag and gives an empty list if nothing qualifies, which the drag
// handlers read as a refusal. A file URL that names a host is left out as well, because it points
// to another computer.
std::vector<fs::path> FilesView::localFiles(const QMimeData& data) {
    std::vector<fs::path> files;
    if (!data.hasUrls()) return files;
    for (const QUrl& url : data.urls()) {
        // only what lies on this computer; a web address is never fetched
        if (url.isLocalFile() && url.host().isEmpty()) {
            files.emplace_back(url.toLocalFile().toStdString());
        }
    }
    return files;
}

// Judges by the name alone, without opening the file: "Clip.MOV" gives ".MOV", then "MOV", then
// "mov" and counts as video. A name without an extension does not, and its row gets the audio
// tile.
bool FilesView::isVideo(const fs::path& file) {
    std::string extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    // tolower is undefined for negative values other than EOF, which a plain char can hold in a
    // name beyond ASCII, hence the unsigned parameter.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "mp4" || extension == "mov" || extension == "m4v";
}

// A failed job stays in the total, so with four jobs of which one failed the count ends at "3 of 4
// done".
QString FilesView::progressText() const {
    const auto& jobs = model_.files.jobs().get();
    if (jobs.empty()) return QStringLiteral("MP3, M4A, WAV, MP4, MOV …");
    const auto done = std::count_if(jobs.begin(), jobs.end(), [](const FileJob& job) {
        return job.state.is(FileJobState::Case::done);
    });
    return QString::fromStdString(fmt::format(
        fmt::runtime(localizedText("{} of {} done", "{} von {} fertig")), done, jobs.size()));
}

std::vector<QWidget*> FilesView::rows() const {
    std::vector<QWidget*> out;
    // Leaves out the closing stretch, which has no widget: a count of 4 gives the rows 0, 1 and 2.
    // The pointers are good until the next refresh(), which deletes these rows.
    for (int i = 0; i + 1 < listLayout_->count(); ++i) out.push_back(listLayout_->itemAt(i)->widget());
    return out;
}

void FilesView::refresh() {
    // Stops at one item, so the closing stretch survives and the new rows can be inserted before
    // it.
    while (listLayout_->count() > 1) {
        QLayoutItem* item = listLayout_->takeAt(0);
        // takeAt hands over the layout item but does not delete the row's widget, so both are
        // deleted, the widget first because it is reached through the item.
        delete item->widget();
        delete item;
    }
    const auto& jobs = model_.files.jobs().get();
    int at = 0;
    for (const auto& job : jobs) {
        // The job is captured by value, so the button still has its path and transcript when the
        // queue's vector has changed or moved.
        listLayout_->insertWidget(at++, new FileJobRow(job, [this, job] { revealOutput(job); }, list_));
    }
    // An empty queue hides the list and gives the zone its tall form; the first job turns both
    // around.
    scroll_->setVisible(!jobs.empty());
    zone_->setCompact(!jobs.empty());
    badge_->setText(progressText());
}

void FilesView::dragEnterEvent(QDragEnterEvent* event) {
    if (localFiles(*event->mimeData()).empty()) {
        event->ignore();  // nothing of this computer: refused
        return;
    }
    event->acceptProposedAction();
    // Reached only for an accepted drag, so the highlight does not promise a drop that would be
    // refused.
    zone_->setTargeted(true);
}

// Repeats the test made on entering, so that the answer stays the same while the drag moves over
// the view.
void FilesView::dragMoveEvent(QDragMoveEvent* event) {
    if (localFiles(*event->mimeData()).empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void FilesView::dragLeaveEvent(QDragLeaveEvent* event) {
    zone_->setTargeted(false);
    event->accept();
}

void FilesView::dropEvent(QDropEvent* event) {
    // A drop is not followed by a leave event, so the highlight has to be taken back here too.
    zone_->setTargeted(false);
    const auto files = localFiles(*event->mimeData());
    event->acceptProposedAction();
    handleDrop(files);
}

}  // namespace lark::ui
