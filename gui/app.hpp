#pragma once

#include "dialogs.hpp"
#include "message_queue.hpp"
#include "plan/run.hpp"

#include <QWidget>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace flash_gui {

// The tool's window: pick an image, start a run, read its log, learn the
// outcome. Widgets are touched on the UI thread only; the run reaches the
// window through `q` alone, drained by `pump` every period and at once on
// every post.
class App : public QWidget {
public:
    explicit App(std::shared_ptr<Dialogs> dialogs = std::make_shared<QtDialogs>(), QWidget* parent = nullptr);
    ~App() override;

    void log(const QString& s);
    void pump();
    void pick_firmware();
    void start();

    // Whether a run's thread is still working (it may outlive the window).
    bool worker_active() const { return *active_workers_ > 0; }

    // Shared with the run's thread, which may outlive the window.
    std::shared_ptr<MessageQueue> q = std::make_shared<MessageQueue>();
    std::optional<QString> fw_path;
    // What each run started from now on takes from around it: the machine's
    // unless a test sets its own.
    flash::RunEnvironment environment;
    QLabel* status = nullptr;
    QPushButton* btn_fw = nullptr;
    QPushButton* btn = nullptr;
    QPlainTextEdit* txt = nullptr;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void choose_firmware(const QString& path);
    void make_log_read_only();
    bool run_active() const;
    void set_buttons_enabled(bool enabled);
    void handle(const UiMessage& message);
    void drain();

    std::shared_ptr<Dialogs> dialogs_;
    bool draining_ = false;
    std::shared_ptr<std::atomic<int>> active_workers_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace flash_gui
