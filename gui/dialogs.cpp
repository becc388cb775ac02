#include "dialogs.hpp"

#include <QFileDialog>
#include <QMessageBox>

namespace flash_gui {

std::optional<QString> QtDialogs::open_firmware(QWidget* parent) {
    const QString path = QFileDialog::getOpenFileName(parent, QStringLiteral("Select firmware.bin"), QString(),
                                                      QStringLiteral("Firmware (*.bin);;All files (*.*)"));
    if (path.isEmpty()) return std::nullopt;
    return path;
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text, const QString& details) {
    if (details.isEmpty()) {
        QMessageBox::critical(parent, title, text);
        return;
    }
    // The same box as critical(), with Qt's own "Show Details..." area: plain
    // text that support can ask the user to select and copy.
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.setDetailedText(details);
    box.exec();
}

}  // namespace flash_gui
