#pragma once

#include "dialogs.hpp"

#include <QStringList>

#include <functional>
#include <optional>

namespace flash_gui::test {

// Records every box and picker call as one line; the picker answers from a
// list, and a box can run a hook while it is "open".
class FakeDialogs final : public Dialogs {
public:
    std::optional<QString> open_firmware(QWidget*) override {
        calls << QStringLiteral("open");
        const QString pick = picks.isEmpty() ? QString() : picks.takeFirst();
        if (pick.isNull()) return std::nullopt;
        return pick;
    }
    void information(QWidget*, const QString& title, const QString& text) override { box("information", title, text); }
    void warning(QWidget*, const QString& title, const QString& text) override { box("warning", title, text); }
    void error(QWidget*, const QString& title, const QString& text, const QString& shown_informative,
               const QString& shown_details) override {
        informative << shown_informative;
        details << shown_details;
        box("error", title, text);
    }

    QStringList calls;
    QStringList informative;  // of each error box, in order
    QStringList details;
    QStringList picks;  // a null entry cancels
    std::function<void()> while_open;

private:
    void box(const char* kind, const QString& title, const QString& text) {
        calls << QString::fromLatin1(kind) + QStringLiteral(" [") + title + QStringLiteral("] ") + text;
        if (while_open) while_open();
    }
};

}  // namespace flash_gui::test
