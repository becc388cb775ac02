/*
 * Lays out a resizable error dialog on a grid: the critical icon spans two rows beside the text
 * and the informative text, then come the buttons, then a fixed-width details view that stays
 * hidden until asked for. The three strings are kept so that report can join them for the
 * clipboard. toggle_details shows or hides the view, renames its button and resizes the dialog to
 * fit.
 */
#include "error_box.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>

namespace flash_gui {

namespace {

const QString SHOW_DETAILS = QStringLiteral("Show Details…");
const QString HIDE_DETAILS = QStringLiteral("Hide Details…");
// Wide enough that two sentences of what to try wrap into a few lines.
constexpr int TEXT_MIN_WIDTH = 440;

// Each text label is plain, wrapped, selectable with the mouse and at least TEXT_MIN_WIDTH wide,
// so text that looks like markup shows as written and can be copied.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMinimumWidth(TEXT_MIN_WIDTH);
    return label;
}

}  // namespace

ErrorBox::ErrorBox(QWidget* parent, const QString& title, const QString& text, const QString& informative,
                   const QString& details)
    : QDialog(parent), text_(text), informative_(informative), details_(details) {
    setWindowTitle(title);
    setSizeGripEnabled(true);

    auto* icon = new QLabel(this);
    const int icon_size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, this).pixmap(icon_size, icon_size));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    text_label = plain_label(text, this);
    informative_label = plain_label(informative, this);
    // An empty informative text hides its row instead of leaving a blank line.
    informative_label->setVisible(!informative.isEmpty());

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    copy_button = buttons->addButton(QStringLiteral("Copy details"), QDialogButtonBox::ActionRole);
    details_button = buttons->addButton(SHOW_DETAILS, QDialogButtonBox::ActionRole);
    // Without details the toggle button is hidden, while "Copy details" still copies the text.
    details_button->setVisible(!details.isEmpty());
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(copy_button, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(report()); });
    connect(details_button, &QPushButton::clicked, this, &ErrorBox::toggle_details);

    details_view = new QPlainTextEdit(details, this);
    details_view->setReadOnly(true);
    // Without wrapping, each line esptool wrote stays on one row, and wide lines scroll sideways.
    details_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    details_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const QFontMetrics metrics(details_view->font());
    // Room for the text itself, beside the frame, margins and scroll bars.
    const int frame = 2 * details_view->frameWidth() + 2 * static_cast<int>(details_view->document()->documentMargin());
    // The minimum fits DETAIL_COLUMNS widths of '0' and DETAIL_LINES line spacings, plus the
    // frame, the document margins on both sides and the scroll bar that crosses each direction.
    details_view->setMinimumSize(DETAIL_COLUMNS * metrics.horizontalAdvance(QLatin1Char('0')) + frame +
                                     details_view->verticalScrollBar()->sizeHint().width(),
                                 DETAIL_LINES * metrics.lineSpacing() + frame +
                                     details_view->horizontalScrollBar()->sizeHint().height());
    details_view->setVisible(false);

    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, 2, 1);
    layout->addWidget(text_label, 0, 1);
    layout->addWidget(informative_label, 1, 1);
    layout->addWidget(buttons, 2, 0, 1, 2);
    layout->addWidget(details_view, 3, 0, 1, 2);
    // Only the details row and the text column stretch, so resizing the box gives its room to the
    // details view and the text.
    layout->setRowStretch(3, 1);
    layout->setColumnStretch(1, 1);
}

QString ErrorBox::report() const {
    QString report = text_;
    // Parts are joined by blank lines and empty parts are left out: text "A", no informative text
    // and details "B" give "A\n\nB".
    if (!informative_.isEmpty()) report += QStringLiteral("\n\n") + informative_;
    if (!details_.isEmpty()) report += QStringLiteral("\n\n") + details_;
    return report;
}

void ErrorBox::toggle_details() {
    const bool show = !details_view->isVisible();
    details_view->setVisible(show);
    details_button->setText(show ? HIDE_DETAILS : SHOW_DETAILS);
    // adjustSize lets the dialog grow to fit the shown view and shrink back when it is hidden.
    adjustSize();
}

}  // namespace flash_gui
