/*
 * Builds one port's tile as a fixed-width column of plain-text labels and a progress bar, and
 * repaints it wholly from each DeviceView handed to show_view. The view is kept so that tick can
 * move the elapsed time on between views and open_log can find the log path. The colour follows
 * the view's state and is set through both a style sheet and the palette. Double-click and Enter
 * reach the same open_log, which acts only once the view says its log was written.
 */
#include "device_tile.hpp"

#include "line_display.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace flash_gui {

using flash_line::DeviceView;

namespace {

// The window's TILE_SPACE of 252 is this width plus the grid's spacing, so change the two
// together.
constexpr int TILE_WIDTH = 240;
const QString NEUTRAL = QStringLiteral("#f2f2f2");
const QString GREEN = QStringLiteral("#c8efc8");
const QString RED = QStringLiteral("#f6c6c6");
const QString AMBER = QStringLiteral("#f8e3b0");
const QString BLUE = QStringLiteral("#cfdcf3");  // refused: nothing was written
const QString GREY = QStringLiteral("#dddddd");

QString from(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

DeviceTile::DeviceTile(std::function<void(const QString&)> open_log, QWidget* parent)
    : QFrame(parent), open_log_(std::move(open_log)) {
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(TILE_WIDTH);
    // As tall as its lines are at its width, however many a cause takes.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    // Strong focus lets the tile receive Enter after a tab or a click, and keyPressEvent turns
    // that key into opening the log.
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    port_ = new QLabel(this);
    QFont bold = port_->font();
    bold.setBold(true);
    port_->setFont(bold);
    mac_ = new QLabel(this);
    serial_ = new QLabel(this);
    step_ = new QLabel(this);
    progress_ = new QProgressBar(this);
    // A thousand steps carry the percentage to a tenth: "37.5" becomes 375 in show_view.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    time_ = new QLabel(this);
    result_ = new QLabel(this);
    for (QWidget* widget : std::initializer_list<QWidget*>{port_, mac_, serial_, step_, progress_, time_, result_}) {
        layout->addWidget(widget);
    }
    // Ports, MACs and causes come from outside: shown as they are, never as markup.
    for (QLabel* label : {port_, mac_, serial_, step_, time_, result_}) label->setTextFormat(Qt::PlainText);
    // A cause says what decided it at its end too ("… is an ESP32-C3. Nothing
    // was written."): all of it shows, in as many lines as it takes.
    result_->setWordWrap(true);
    // Painting here sets colour_, so a later paint with the same colour returns early.
    paint(NEUTRAL);
}

// The height comes from the layout's height-for-width at the fixed width, so a wrapped cause makes
// the tile taller.
QSize DeviceTile::sizeHint() const { return {TILE_WIDTH, heightForWidth(TILE_WIDTH)}; }

void DeviceTile::paint(const QString& colour) {
    if (colour == colour_) return;  // a style sheet costs a whole polish
    colour_ = colour;
    // The selector names the class both with its namespace, written with "--", and without it; the
    // palette's Window colour is set as well.
    setStyleSheet(QStringLiteral("flash_gui--DeviceTile, DeviceTile { background: %1; }").arg(colour));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(colour));
    setPalette(palette);
}

void DeviceTile::show_view(const DeviceView& view) {
    view_ = view;
    // The tool tip is cleared first because only a failed view sets one again below.
    result_->setToolTip(QString());
    port_->setText(from(view.port));
    mac_->setText(view.mac.empty() ? QString() : QStringLiteral("MAC ") + from(view.mac));
    serial_->setText(view.serial.empty() ? QString()
                                         : QStringLiteral("Serial ") + from(view.serial) +
                                               (view.serial_again ? QStringLiteral(" again") : QString()));
    serial_->setVisible(!view.serial.empty());
    // A view that is not finished shows its step and rate, or "waiting" before any step is known;
    // a finished one shows neither and hides the bar.
    const bool going = !view.finished();
    step_->setText(going && !view.step.empty() ? from(view.step) + QStringLiteral(" @ ") + from(view.baud)
                                               : going ? QStringLiteral("waiting") : QString());
    progress_->setVisible(going);
    // The percentage arrives as text: "37.5" gives the bar 375 of 1000, and an empty one gives 0.
    progress_->setValue(view.percent.empty() ? 0 : static_cast<int>(std::stod(view.percent) * 10));
    switch (view.state) {
        case DeviceView::State::flashed:
            // "Started" is added only when the start check's verdict is exactly "started".
            result_->setText(view.start_verdict == "started" ? QStringLiteral("Flashed · Started") : QStringLiteral("Flashed"));
            paint(GREEN);
            break;
        case DeviceView::State::failed:
            result_->setText(from(view.cause));
            // A tool tip takes text that looks like markup for markup: escaped, it shows as it is.
            result_->setToolTip(QStringLiteral("<qt>%1</qt>").arg(from(view.cause).toHtmlEscaped()));
            // A refused failure keeps its cause but is painted blue, for nothing written, instead
            // of red.
            paint(view.refused ? BLUE : RED);
            break;
        case DeviceView::State::interrupted:
            result_->setText(view.device_written ? QStringLiteral("Interrupted: the device may be partly written. Flash it again before use.")
                                                 : QStringLiteral("Interrupted before anything was written to the device."));
            paint(AMBER);
            break;
        case DeviceView::State::no_device:
            result_->setText(QStringLiteral("No ESP device answered"));
            paint(GREY);
            break;
        // Every other state is a run under way: its percentage as text, on the neutral colour.
        default:
            result_->setText(view.percent.empty() ? QString() : from(view.percent) + QStringLiteral(" %"));
            paint(NEUTRAL);
            break;
    }
    // The elapsed time is brought up to date with each new view, not only at the next timer tick.
    tick();
}

void DeviceTile::tick() {
    // A default time point means the run has not started, so no time is shown.
    if (view_.started == std::chrono::steady_clock::time_point{}) {
        time_->clear();
        return;
    }
    // A finished run's clock stops at its end; a running one counts up to now.
    const auto until = view_.finished() ? view_.ended : std::chrono::steady_clock::now();
    time_->setText(from(flash_line::seconds_text(until - view_.started)));
}

// Only labels with text are joined, in tile order; the progress bar and the elapsed time are left
// out.
QString DeviceTile::text() const {
    QStringList lines;
    for (const QLabel* label : {port_, mac_, serial_, step_}) {
        if (!label->text().isEmpty()) lines << label->text();
    }
    if (!result_->text().isEmpty()) lines << result_->text();
    return lines.join(QLatin1Char('\n'));
}

void DeviceTile::open_log() {
    // Nothing happens until the run has written its log, or when no opener was given.
    if (view_.log_written && open_log_) open_log_(from(view_.log));
}

void DeviceTile::mouseDoubleClickEvent(QMouseEvent* event) {
    // The base handler runs first, then the log opens.
    QFrame::mouseDoubleClickEvent(event);
    open_log();
}

void DeviceTile::keyPressEvent(QKeyEvent* event) {
    // Return and keypad Enter both open the log and are consumed; every other key goes to QFrame.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        open_log();
        return;
    }
    QFrame::keyPressEvent(event);
}

}  // namespace flash_gui
