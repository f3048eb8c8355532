/*
 * Shows a running or finished meeting as rows of transcript with note cards below, and lets the
 * user start, stop and copy it. The state lives in the model: buttons and shortcuts only ask it to
 * act, and the watches bring the result back. New chunks or notes rebuild the rows and then
 * refresh the rest; other changes only refresh. Between those updates the recording pill counts on
 * with its own timers, which refresh() starts and stops through setStart().
 */
#include "windows/MeetingView.hpp"

#include <QFontMetricsF>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

#include "ui/A11yPrefs.hpp"
#include "ui/ActionBar.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/ActionBarDivider.hpp"
#include "ui/Animator.hpp"
#include "ui/AppBadge.hpp"
#include "ui/Card.hpp"
#include "ui/EmptyStateView.hpp"
#include "ui/Icons.hpp"
#include "ui/Shapes.hpp"
#include "ui/Text.hpp"
#include "ui/Theme.hpp"
#include "windows/ClearScrollArea.hpp"
#include "windows/Hairline.hpp"
#include "windows/InkLabel.hpp"
#include "windows/ProminentButton.hpp"
#include "windows/WindowHeader.hpp"

namespace lark::ui {

namespace {

// A selectable text that wraps over as many lines as it needs (its height is never cut).
QLabel* textLabel(const QString& text, QFont font, QWidget* parent) {
    // With an empty ink the label keeps the palette's own text colour, as applyInk() then does
    // nothing.
    auto* label = new InkLabel(text, font, {}, parent);
    label->setWrapping();
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A symbol drawn in a colour, `size` square, centred in the height of a text line beside it
// (`lineHeight`; none for the symbol's own height).
class Glyph final : public QWidget {
public:
    Glyph(std::string symbol, double size, std::function<QColor(const QWidget*)> ink,
          QWidget* parent, int lineHeight = 0)
        : QWidget(parent), symbol_(std::move(symbol)), size_(size), ink_(std::move(ink)) {
        const int side = static_cast<int>(std::ceil(size));
        setFixedSize(side, std::max(side, lineHeight));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Icons::paint(p, QRectF(0, (height() - size_) / 2, size_, size_), symbol_, ink_(this));
    }

private:
    std::string symbol_;
    double size_;
    std::function<QColor(const QWidget*)> ink_;
};

// One piece of transcript: the avatar, then the speaker's name with the chunk's start over its
// text, which wraps over as many lines as it needs. Without speakers in the meeting there is no
// avatar and no name: the start stands alone over the text.
QWidget* transcriptRow(const TranscriptChunk& chunk, bool speakers, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("meeting.row");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    if (speakers) {
        auto* avatar = new SpeakerAvatar(chunk.speaker, row);
        avatar->setObjectName("meeting.row.avatar");
        layout->addWidget(avatar, 0, Qt::AlignTop);
    }
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    // The fallback name serves a chunk without a speaker in a meeting where others have one. When
    // no chunk has a speaker, the label stays a hidden child of the row and takes no room in the
    // line.
    auto* name = new QLabel(chunk.speaker ? QString::fromStdString(*chunk.speaker)
                                          : localized("Speaker", "Sprecher"),
                            row);
    name->setObjectName("meeting.row.speaker");
    name->setFont(Theme::font(12, Weight::semibold));
    name->setTextFormat(Qt::PlainText);
    if (speakers) {
        line->addWidget(name);
    } else {
        name->hide();
    }
    auto* time = new InkLabel(MeetingView::durationText(chunk.start), Theme::font(11),
                              [](const QWidget* w) { return Theme::tertiary(w); }, row);
    time->setObjectName("meeting.row.time");
    line->addWidget(time);
    line->addStretch(1);
    column->addLayout(line);
    auto* text = textLabel(QString::fromStdString(chunk.text), Theme::font(13), row);
    text->setObjectName("meeting.row.text");
    column->addWidget(text);
    layout->addLayout(column, 1);
    return row;
}

// The summary card, and the decisions and tasks cards when they have entries.
QWidget* notesCards(const MeetingNotes& notes, QWidget* parent) {
    auto* cards = new QWidget(parent);
    cards->setObjectName("meeting.notes");
    auto* column = new QVBoxLayout(cards);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(12);
    // Adds a card with its heading to the column and returns the card's inner layout. That
    // layout's parentWidget() is the card, which the code below uses as the parent for the texts
    // and symbols it adds.
    auto card = [&](const char* name, const QString& label, const char* symbol) {
        auto* c = new Card(16, cards);
        c->setObjectName(name);
        auto* inner = new QVBoxLayout(c);
        inner->setSpacing(8);
        auto* head = new QHBoxLayout;
        head->setSpacing(6);
        head->addWidget(new Glyph(symbol, 14, [](const QWidget* w) { return Theme::primary(w); }, c));
        auto* title = new QLabel(label, c);
        title->setFont(Theme::font(TextStyles::headline));
        head->addWidget(title);
        head->addStretch(1);
        inner->addLayout(head);
        column->addWidget(c);
        return inner;
    };
    auto entries = [&](QVBoxLayout* inner, const std::vector<std::string>& lines, const char* symbol) {
        for (const auto& entry : lines) {
            auto* line = new QHBoxLayout;
            line->setSpacing(8);
            // level with the entry's first line
            const int firstLine = QFontMetrics(Theme::font(TextStyles::body)).height();
            line->addWidget(new Glyph(symbol, 10, [](const QWidget* w) { return Theme::secondary(w); },
                                      inner->parentWidget(), firstLine),
                            0, Qt::AlignTop);
            line->addWidget(textLabel(QString::fromStdString(entry), Theme::font(TextStyles::body),
                                      inner->parentWidget()),
                            1);
            inner->addLayout(line);
        }
    };
    // The summary card appears whenever there are notes, even if its text is empty; the other two
    // need at least one entry.
    auto* summary = card("meeting.notes.summary", localized("Summary", "Zusammenfassung"), "text.quote");
    summary->addWidget(textLabel(QString::fromStdString(notes.summary), Theme::font(TextStyles::body),
                                 summary->parentWidget()));
    if (!notes.decisions.empty()) {
        entries(card("meeting.notes.decisions", localized("Decisions", "Entscheidungen"),
                     "checkmark.seal"),
                notes.decisions, "arrow.right");
    }
    if (!notes.tasks.empty()) {
        entries(card("meeting.notes.tasks", localized("Tasks", "Aufgaben"), "checklist"),
                notes.tasks, "circle");
    }
    return cards;
}

}  // namespace

// --- RecordingPill --------------------------------------------------------------------------------

RecordingPill::RecordingPill(runtime::Runtime runtime, QWidget* parent)
    : QWidget(parent),
      runtime_(runtime),
      scheduler_(runtime),
      animator_(std::make_unique<Animator>(runtime)),
      pulse_(std::make_unique<Pulse>(*animator_, 1.0, 0.35, [this] { update(); })) {
    setObjectName("meeting.pill");
    setAccessibleName(localized("Recording", "Aufnahme läuft"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Reduced motion stops only the pulse, and the time goes on counting. When the preference is
    // lifted, the pulse resumes only if a recording is being shown.
    motion_ = A11yPrefs::shared().reduceMotion.observe([this](bool reduce) {
        if (reduce) pulse_->stop();
        else if (start_) pulse_->start();
    });
    hide();
}

RecordingPill::~RecordingPill() = default;

// Starts the count from the given time, or hides the pill when there is none. refresh() calls this
// on each update, so an unchanged start returns early and leaves the running timers alone.
void RecordingPill::setStart(std::optional<runtime::WallTime> start) {
    if (start == start_) return;
    start_ = start;
    // Both timers go before anything else, or ticks aligned to the earlier start would run on
    // beside the new ones.
    align_.cancel();
    every_.cancel();
    if (!start_) {
        pulse_->stop();
        hide();
        return;
    }
    if (!A11yPrefs::shared().reduceMotion.get()) pulse_->start();
    // Fills shown_ before the pill is shown, replacing what an earlier recording left there, so
    // that the first size and picture are right.
    tick();
    // The ticks fall on whole seconds after the start, so the shown second changes on time.
    const std::chrono::duration<double> since = runtime_.clock.wallNow() - *start_;
    // At 3.4 s after the start the wait is 0.6 s, so the next tick falls on 4.0. On an exact
    // second it is a full 1.0, never zero. A start 2.5 s in the future waits those 2.5 s.
    double wait = 1.0 - std::fmod(std::max(0.0, since.count()), 1.0);
    if (since.count() < 0) wait = -since.count();
    // The repeating timer is started inside the first callback, so its period counts from a whole
    // second.
    align_ = scheduler_.after(runtime::seconds(wait), [this] {
        tick();
        every_ = scheduler_.every(runtime::seconds(1), [this] { tick(); });
    });
    show();
}

QString RecordingPill::elapsedText() const {
    if (!start_) return MeetingView::durationText(0);
    // The time is worked out anew from the clock instead of being counted up, so late or missed
    // ticks do not add up to an error.
    const std::chrono::duration<double> since = runtime_.clock.wallNow() - *start_;
    return MeetingView::durationText(since.count());
}

void RecordingPill::tick() {
    const QString text = elapsedText();
    if (text == shown_) return;
    shown_ = text;
    // The width depends on the text's length, so the layout has to ask again, for example when
    // 9:59 becomes 10:00.
    updateGeometry();
    update();
}

namespace {
// sizeHint() and paintEvent() both use these measures; a change in only one of them would cut the
// text or leave a gap.
constexpr double pillDot = 8;
constexpr double pillSpacing = 6;
constexpr double pillPadX = 10;
constexpr double pillPadY = 5;
QFont pillFont() {
    QFont f = Theme::font(12, Weight::semibold);
    return f;
}
}  // namespace

QSize RecordingPill::sizeHint() const {
    const QFontMetricsF m(pillFont());
    // wide enough for the widest digits of the current length, so the pill does not jitter
    QString widest = shown_;
    // Digits are measured as zeros, so 1:11 and 0:58 both ask for the width of 0:00.
    for (auto& c : widest) {
        if (c.isDigit()) c = QLatin1Char('0');
    }
    const double w = pillPadX * 2 + pillDot + pillSpacing + m.horizontalAdvance(widest);
    const double h = pillPadY * 2 + std::max(pillDot, m.height());
    return {static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h))};
}

void RecordingPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor red = Theme::standard(StandardColor::red, this);
    const QRectF r = QRectF(rect());
    p.fillPath(Shapes::capsule(r), Theme::withOpacity(red, 0.12));
    const double dotY = (r.height() - pillDot) / 2;
    Icons::paint(p, QRectF(pillPadX, dotY, pillDot, pillDot), "circle.fill",
                 Theme::withOpacity(red, pulse_->value()));
    p.setFont(pillFont());
    p.setPen(Theme::primary(this));
    // The text starts at 10 + 8 + 6 = 24, after the padding, the dot and the gap that sizeHint()
    // allowed for.
    const double x = pillPadX + pillDot + pillSpacing;
    p.drawText(QRectF(x, 0, r.width() - x, r.height()), Qt::AlignLeft | Qt::AlignVCenter, shown_);
}

// --- SpeakerAvatar --------------------------------------------------------------------------------

SpeakerAvatar::SpeakerAvatar(std::optional<std::string> name, QWidget* parent)
    : QWidget(parent), name_(std::move(name)) {
    setFixedSize(size, size);
    // The speaker's name already stands in a label beside the avatar, so the initial is not given
    // as a name of its own.
    setAccessibleName({});
}

QString SpeakerAvatar::initial(const std::optional<std::string>& name) {
    if (!name) return QStringLiteral("?");
    const QString text = QString::fromStdString(*name);
    // Spaces include the no-break space. A line break is not blank here and would count as the
    // first character.
    auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    if (begin == end) return QStringLiteral("?");
    const QString trimmed = text.mid(begin, end - begin);
    // Steps over a whole grapheme instead of one QChar, so a letter with a combining accent or a
    // character outside the basic plane is not cut in half. Upper-casing can still lengthen the
    // result: "ß" becomes "SS".
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    const qsizetype next = graphemes.toNextBoundary();
    return trimmed.left(next > 0 ? next : 1).toUpper();
}

long long SpeakerAvatar::colorSeed(const std::string& name) {
    // A sum of code points gives a name the same seed in each run. "Ann" is 65 + 110 + 110 = 285,
    // and 285 % 7 = 5 picks teal. Names with the same letters in another order share a colour.
    long long sum = 0;
    for (const char32_t scalar : QString::fromStdString(name).toStdU32String()) sum += scalar;
    return sum;
}

std::optional<int> SpeakerAvatar::paletteIndex(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    // The divisor must equal the length of the palette in color(). The sum is never negative, so
    // the index is not either. An empty name sums to 0 and gets the first colour, while a missing
    // name has no index and is drawn grey.
    return static_cast<int>(colorSeed(*name) % 7);
}

QColor SpeakerAvatar::color(const std::optional<std::string>& name, const QWidget* appearance) {
    // The order is part of the result: moving an entry changes the colours of the speakers that
    // map to it.
    static const StandardColor palette[7] = {StandardColor::blue,   StandardColor::orange,
                                             StandardColor::green,  StandardColor::pink,
                                             StandardColor::purple, StandardColor::teal,
                                             StandardColor::indigo};
    const auto index = paletteIndex(name);
    return Theme::standard(index ? palette[*index] : StandardColor::gray, appearance);
}

void SpeakerAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor base = color(name_, this);
    QLinearGradient gradient(0, 0, 0, size);
    gradient.setColorAt(0, base.lighter(118));
    gradient.setColorAt(1, base);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(QRectF(rect()));
    p.setFont(Theme::font(12, Weight::bold));
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, initial(name_));
}

// --- MeetingView ----------------------------------------------------------------------------------

MeetingView::MeetingView(AppModel& model) : model_(model) {
    setMinimumSize(560, 420);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    pill_ = new RecordingPill(model_.runtime(), this);
    // The label is left empty here, as is the bar button's title further down; refresh() at the
    // end of the constructor fills in both.
    record_ = new ProminentButton("record.circle", {}, Theme::accent(this), this);
    record_->setObjectName("meeting.record");
    connect(record_, &QAbstractButton::clicked, this, [this] { toggleMeeting(); });
    header_ = new WindowHeader("person.2.wave.2.fill", StandardColor::orange,
                               localized("Meeting", "Meeting"), {}, {pill_, record_}, this);
    column->addWidget(header_);
    column->addWidget(new Hairline(false, this));

    auto* area = new QWidget(this);
    auto* stack = new QGridLayout(area);
    stack->setContentsMargins(0, 0, 0, 0);
    scroll_ = new ClearScrollArea(area);
    scroll_->setObjectName("meeting.scroll");
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    content_ = new QWidget;
    content_->setObjectName("meeting.transcript");
    rows_ = new QVBoxLayout(content_);
    rows_->setContentsMargins(20, 20, 20, 20);
    rows_->setSpacing(16);
    // This stretch stays the last item. It keeps a short transcript at the top, and
    // rebuildTranscript() counts on it being there.
    rows_->addStretch(1);
    scroll_->setContent(content_);
    stack->addWidget(scroll_, 0, 0);
    empty_ = new EmptyStateView("waveform", {}, std::nullopt, area);
    // Shares the grid cell with the scroll area and, created later, lies above it. Hiding it
    // uncovers the transcript without moving anything.
    stack->addWidget(empty_, 0, 0, Qt::AlignCenter);
    column->addWidget(area, 1);

    badge_ = new AppBadge({}, this);
    auto* trailing = new QWidget(this);
    auto* buttons = new QHBoxLayout(trailing);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    copy_ = new ActionBarButton(localized("Copy Transcript", "Transkript kopieren"),
                                {"⇧", "⌘", "C"}, false, [this] { copyTranscript(); }, trailing);
    copy_->setObjectName("meeting.copy");
    buttons->addWidget(copy_);
    buttons->addWidget(new ActionBarDivider(trailing));
    barRecord_ = new ActionBarButton({}, {"⌘", "↵"}, true, [this] { toggleMeeting(); }, trailing);
    barRecord_->setObjectName("meeting.barRecord");
    buttons->addWidget(barRecord_);
    column->addWidget(new ActionBar(badge_, trailing, this));

    // Ctrl+Return belongs to the header's button; Ctrl+Shift+C is off with the copy button.
    auto* toggleKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    toggleKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(toggleKey, &QShortcut::activated, this, [this] { toggleMeeting(); });
    // Qt reports the keypad's Enter as a key of its own, so Ctrl+Return alone would not cover it.
    auto* enterKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    enterKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(enterKey, &QShortcut::activated, this, [this] { toggleMeeting(); });
    auto* copyKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), this);
    copyKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(copyKey, &QShortcut::activated, this, [this] {
        if (copy_->isEnabled()) copyTranscript();
    });

    watch(watches_, [this] { refresh(); }, model_.meetingActive, model_.meetingStatus,
          model_.meetingStartedAt);
    // Only chunks and notes rebuild the rows, because that deletes the labels and with them any
    // text the user has selected. refresh() has to follow, since the segment count, the copy
    // button and the empty state depend on the same data.
    watch(watches_, [this] { rebuildTranscript(); refresh(); }, model_.meetingChunks,
          model_.meetingNotes);
    rebuildTranscript();
    refresh();
}

MeetingView::~MeetingView() = default;

void MeetingView::changeEvent(QEvent* event) {
    GlassWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) refresh();  // the record button's tint
}

// Serves both record buttons and both shortcuts. The model's state at this moment decides between
// start and stop; the labels change later, when meetingActive does.
void MeetingView::toggleMeeting() {
    // The click returns at once; the flow runs in a task of its own on the main thread.
    model_.start(model_.meetingActive.get() ? model_.stopMeeting() : model_.startMeeting());
}

// One chunk with a speaker is enough: all rows then get an avatar and a name, so their texts stay
// in line.
bool MeetingView::speakersAssigned(const std::vector<TranscriptChunk>& chunks) {
    return std::any_of(chunks.begin(), chunks.end(), [](const TranscriptChunk& c) { return c.speaker.has_value(); });
}

void MeetingView::copyTranscript() { model_.platform().pasteboard.setString(transcriptText()); }

// A chunk "Hi" by Ann becomes "Ann: Hi", and one without a speaker is just its text. Decisions
// start with "- " and tasks with "[ ] ".
std::string MeetingView::transcriptText() const {
    std::vector<std::string> lines;
    for (const auto& chunk : model_.meetingChunks.get()) {
        lines.push_back(chunk.speaker ? *chunk.speaker + ": " + chunk.text : chunk.text);
    }
    if (const auto& notes = model_.meetingNotes.get()) {
        // The empty entry becomes the blank line between transcript and summary.
        lines.emplace_back();
        lines.push_back(notes->summary);
        for (const auto& d : notes->decisions) lines.push_back("- " + d);
        for (const auto& t : notes->tasks) lines.push_back("[ ] " + t);
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Line breaks go between entries only, so the text does not end with one.
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

QString MeetingView::durationText(double seconds) {
    // Negative times count as zero and the rest is rounded, so 59.6 gives 1:00. Rounding also lets
    // a pill tick that comes slightly early, at 3.98 s, show 0:04. Minutes run on past the hour:
    // 3725 s is 62:05.
    const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString MeetingView::segmentText() const {
    return countText(static_cast<long long>(model_.meetingChunks.get().size()), {" segment", " Abschnitt"},
                     {" segments", " Abschnitte"});
}

void MeetingView::rebuildTranscript() {
    while (rows_->count() > 1) {
        // takeAt() hands over only the layout item. The row's widget is still a child of content_
        // and would stay on screen if it were not deleted too.
        QLayoutItem* item = rows_->takeAt(0);
        delete item->widget();
        delete item;
    }
    int at = 0;
    const auto& chunks = model_.meetingChunks.get();
    // Decided once for the whole transcript. A speaker that arrives later thus changes the earlier
    // rows as well, which is why they are all built again.
    const bool speakers = speakersAssigned(chunks);
    for (const auto& chunk : chunks) {
        rows_->insertWidget(at++, transcriptRow(chunk, speakers, content_));
    }
    if (const auto& notes = model_.meetingNotes.get()) {
        rows_->insertWidget(at++, notesCards(*notes, content_));
    }
}

// Brings everything but the transcript rows in line with the model. It sets each part from the
// current state without relying on the last call, so it can run at any time and in any number.
void MeetingView::refresh() {
    const bool active = model_.meetingActive.get();
    const auto& status = model_.meetingStatus.get();
    const bool speakers = speakersAssigned(model_.meetingChunks.get());
    const QString about = speakers ? localized("Transcript with speakers, on this computer",
                                               "Transkript mit Sprechern, auf diesem Computer")
                                   : localized("Transcript, on this computer", "Transkript, auf diesem Computer");
    // A status message takes the place of the general description until the model clears it.
    header_->setSubtitle(status.empty() ? about : QString::fromStdString(status));
    const QString label = active ? localized("Stop", "Stopp") : localized("Record", "Aufnehmen");
    record_->set(active ? "stop.fill" : "record.circle", label,
                 active ? Theme::standard(StandardColor::red, this) : Theme::accent(this));
    barRecord_->setTitle(label);
    // Without an active meeting the pill gets no start, even if the model still holds one, so it
    // hides and its timers stop.
    pill_->setStart(active ? model_.meetingStartedAt.get() : std::nullopt);

    const auto& chunks = model_.meetingChunks.get();
    // Notes alone are enough to remove the empty state, although copying needs at least one chunk.
    const bool nothing = chunks.empty() && !model_.meetingNotes.get();
    empty_->setVisible(nothing);
    // The words are set even while the view is hidden, so they already fit the state when it next
    // appears.
    if (active) {
        empty_->setTitle(localized("Listening…", "Hört zu…"));
        empty_->setMessage(localized("Text appears every few seconds.",
                                     "Text erscheint alle paar Sekunden."));
    } else {
        empty_->setTitle(localized("No transcript yet", "Noch kein Transkript"));
        // No chunk yet, so none with a speaker: the speakers are not promised.
        empty_->setMessage(localized("Press Record to start.", "Drücke Aufnehmen."));
    }
    badge_->setText(segmentText());
    // The shortcut for copying checks this same flag, so it is switched off along with the button.
    copy_->setEnabled(!chunks.empty());
}

}  // namespace lark::ui
