/*
 * Implements the dialogs with Qt's static file picker and message boxes. A cancelled pick becomes
 * no choice, and an error gets either a plain critical box or an ErrorBox.
 */
#include "dialogs.hpp"

#include "error_box.hpp"

#include <QFileDialog>
#include <QMessageBox>

namespace flash_gui {

std::optional<QString> QtDialogs::open_firmware(QWidget* parent) {
    const QString path = QFileDialog::getOpenFileName(parent, QStringLiteral("Select firmware.bin"), QString(),
                                                      QStringLiteral("Firmware (*.bin);;All files (*.*)"));
    // The file dialog gives an empty string on cancel, and that becomes std::nullopt.
    if (path.isEmpty()) return std::nullopt;
    return path;
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text, const QString& informative,
                      const QString& details) {
    // With nothing to put under the text or behind details, a plain critical box is enough;
    // otherwise the ErrorBox runs modally.
    if (informative.isEmpty() && details.isEmpty()) {
        QMessageBox::critical(parent, title, text);
        return;
    }
    ErrorBox box(parent, title, text, informative, details);
    box.exec();
}

}  // namespace flash_gui
