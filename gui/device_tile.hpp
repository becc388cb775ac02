#pragma once

#include "device_view.hpp"

#include <QFrame>

#include <functional>

class QLabel;
class QProgressBar;

namespace flash_gui {

// One controller's run in the production line's window: its port, MAC, the
// serial of its device values (for its label), step
// and rate, esptool's percentage and the elapsed time; at the end green with
// "Flashed" (and "Started" after the start check), red with the cause, or
// blue with it when the controller was refused (nothing was written to it).
// Double-click or Enter opens its log.
class DeviceTile : public QFrame {
public:
    explicit DeviceTile(std::function<void(const QString&)> open_log, QWidget* parent = nullptr);

    void show_view(const flash_line::DeviceView& view);
    QSize sizeHint() const override;
    // Elapsed times move on while the run goes.
    void tick();

    // What the tile says, for tests and readers: its lines and its colour.
    QString text() const;
    QString colour() const { return colour_; }
    const flash_line::DeviceView& view() const { return view_; }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void open_log();
    void paint(const QString& colour);

    std::function<void(const QString&)> open_log_;
    flash_line::DeviceView view_;
    QString colour_;
    QLabel* port_ = nullptr;
    QLabel* mac_ = nullptr;
    QLabel* serial_ = nullptr;
    QLabel* step_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* result_ = nullptr;
};

}  // namespace flash_gui
