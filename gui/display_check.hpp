#pragma once

#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

namespace flash_gui {

// Held for the construction of the application. Qt tells a display it
// cannot open by several lines and an abort while the application is being
// constructed; in that case this says so in one line on standard error,
// naming the console program instead, and ends the program with status 1.
// Messages of a construction that succeeds are passed on unchanged at the
// end of the scope.
class DisplayCheck {
public:
    explicit DisplayCheck(std::string no_display_line);
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;

private:
    static void on_message(QtMsgType type, const QMessageLogContext& context, const QString& text);

    std::string no_display_line_;
    QtMessageHandler previous_ = nullptr;
    std::vector<std::pair<QtMsgType, QString>> held_;
};

}  // namespace flash_gui
