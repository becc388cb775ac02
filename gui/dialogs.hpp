#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace flash_gui {

// Every box and picker the window opens, so tests can stand in for them.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen path, or std::nullopt when the user cancelled.
    virtual std::optional<QString> open_firmware(QWidget* parent) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    // `informative` (what happened, what to try) goes under the text and
    // `details` (what esptool said) behind the box's expandable details.
    virtual void error(QWidget* parent, const QString& title, const QString& text, const QString& informative,
                       const QString& details) = 0;
};

// Qt's own file dialog and modal message boxes.
class QtDialogs final : public Dialogs {
public:
    std::optional<QString> open_firmware(QWidget* parent) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text, const QString& informative,
               const QString& details) override;
};

}  // namespace flash_gui
