#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace flash_gui {

// The error box of a failed run: the message as its headline, what happened
// and what to try under it, and what esptool said behind "Show Details…",
// in a fixed-width area of at least 80 columns and 16 lines. It can be
// resized, and "Copy details" puts all three on the clipboard for support.
class ErrorBox final : public QDialog {
public:
    static constexpr int DETAIL_COLUMNS = 80;
    static constexpr int DETAIL_LINES = 16;

    ErrorBox(QWidget* parent, const QString& title, const QString& text, const QString& informative,
             const QString& details);

    // What "Copy details" puts on the clipboard.
    QString report() const;

    QLabel* text_label = nullptr;
    QLabel* informative_label = nullptr;
    QPlainTextEdit* details_view = nullptr;
    QPushButton* details_button = nullptr;
    QPushButton* copy_button = nullptr;

private:
    void toggle_details();

    QString text_, informative_, details_;
};

}  // namespace flash_gui
