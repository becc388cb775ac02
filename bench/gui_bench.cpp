// The window's figures: time from process start to the window shown (a
// child process that reports its first paint), the window program's peak
// resident memory, and the delay from a post to its line on screen.
// Usage: gui_bench [STARTS] [POSTS]   (QT_QPA_PLATFORM picks the platform)
#include "app.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// posix_spawn hands the child this process's own environment, so the child window uses the same
// QT_QPA_PLATFORM as the parent.
extern char** environ;

namespace {

// Each dialog returns at once and shows nothing, and open_firmware reports no choice, so the
// benchmarked window never stops to wait for a user.
class NullDialogs final : public flash_gui::Dialogs {
public:
    std::optional<QString> open_firmware(QWidget*) override { return std::nullopt; }
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString&) override {}
    void error(QWidget*, const QString&, const QString&, const QString&, const QString&) override {}
};

// Calls `on_paint` after every paint event of the watched widget.
class PaintWatch final : public QObject {
public:
    explicit PaintWatch(std::function<void()> on_paint) : on_paint_(std::move(on_paint)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // The zero-delay timer runs the callback on a later turn of the event loop, after this
        // paint event has been handled; returning false lets the widget still paint normally.
        if (event->type() == QEvent::Paint) QTimer::singleShot(0, this, [this] { on_paint_(); });
        return false;
    }

private:
    std::function<void()> on_paint_;
};

// Picks by truncated rank, with no interpolation: for 60 values and p = 0.95 the index is 0.95 *
// 59 = 56.05, so element 56; p = 1.0 gives the largest, and p = 0.5 of 20 values gives index 9,
// the lower middle.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

// Child: show the window, say so on standard output at its first paint, quit.
int child(int argc, char** argv) {
    QApplication application(argc, argv);
    flash_gui::App window(std::make_shared<NullDialogs>());
    bool told = false;
    // The first paint ends the child; `told` keeps a second paint, queued before quit takes
    // effect, from writing another line.
    PaintWatch watch([&] {
        if (told) return;
        told = true;
        std::fputs("shown\n", stdout);
        std::fflush(stdout);
        application.quit();
    });
    window.installEventFilter(&watch);
    window.show();
    return application.exec();
}

struct Start {
    double seconds;
    long max_rss_kb;
};

// The child's standard output goes into the pipe and its standard error to /dev/null, so the
// blocking read returns at the child's "shown" line. It returns zero if the child exits without
// writing, which is why the parent must close its own write end first.
Start measure_start(const char* self) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char child_flag[] = "--child";
    std::vector<char*> args{const_cast<char*>(self), child_flag, nullptr};
    // The clock starts before the spawn, so process creation and Qt start-up both count toward the
    // time to the window shown.
    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &actions, nullptr, args.data(), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buffer[16];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    const auto shown = std::chrono::steady_clock::now();
    close(fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and fills its resource usage; on Linux ru_maxrss is in kilobytes,
    // matching the division by 1024 when it is printed.
    wait4(pid, &status, 0, &usage);
    if (got <= 0) {
        std::fprintf(stderr, "the window never showed\n");
        std::exit(1);
    }
    return {std::chrono::duration<double>(shown - begin).count(), usage.ru_maxrss};
}

// In process: post log lines at random moments of the pump's cycle and time
// each until the first paint of the log view that shows it.
std::vector<double> measure_post_delays(int argc, char** argv, int posts) {
    QApplication application(argc, argv);
    flash_gui::App window(std::make_shared<NullDialogs>());
    std::vector<double> delays;
    QElapsedTimer since_post;
    QString pending;
    PaintWatch watch([&] {
        // Paints happen for other reasons too, so a delay is recorded only when the log view's
        // text already ends with the pending line and its newline.
        if (pending.isEmpty() || !window.txt->toPlainText().endsWith(pending + "\n")) return;
        delays.push_back(since_post.nsecsElapsed() / 1e6);
        pending.clear();
        if (static_cast<int>(delays.size()) == posts) {
            application.quit();
            return;
        }
        // A random wait of 0 to 149 ms puts each post at a different point in the pump's cycle, so
        // the delays sample that whole cycle.
        const int wait_ms = QRandomGenerator::global()->bounded(150);
        QTimer::singleShot(wait_ms, [&] {
            pending = QStringLiteral("line %1").arg(delays.size());
            since_post.start();
            window.q->post({"log", pending.toStdString()});
        });
    });
    window.txt->viewport()->installEventFilter(&watch);
    window.show();
    // The first post waits 300 ms so the window has shown before timing starts; each later post is
    // queued from the paint callback above.
    QTimer::singleShot(300, [&] {
        pending = QStringLiteral("line 0");
        since_post.start();
        window.q->post({"log", pending.toStdString()});
    });
    application.exec();
    return delays;
}

}  // namespace

int main(int argc, char** argv) {
    // measure_start relaunches this binary with --child, so that argument switches to child mode
    // before any count is read.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child(argc, argv);
    const int starts = argc > 1 ? std::atoi(argv[1]) : 20;
    const int posts = argc > 2 ? std::atoi(argv[2]) : 60;
    const char* platform = std::getenv("QT_QPA_PLATFORM");

    std::vector<double> start_ms;
    long peak_kb = 0;
    for (int i = 0; i < starts; ++i) {
        // /proc/self/exe names this very program on Linux, so each start spawns a fresh copy of
        // it.
        const Start s = measure_start("/proc/self/exe");
        start_ms.push_back(s.seconds * 1000);
        peak_kb = std::max(peak_kb, s.max_rss_kb);
    }
    const std::vector<double> delays = measure_post_delays(argc, argv, posts);

    std::printf("platform: %s\n", platform ? platform : "(default)");
    std::printf("start to window shown: median %.1f ms, max %.1f ms (%d starts)\n", percentile(start_ms, 0.5),
                percentile(start_ms, 1.0), starts);
    std::printf("window program peak resident memory: %.1f MB\n", peak_kb / 1024.0);
    std::printf("post to line on screen: median %.1f ms, 95th %.1f ms, max %.1f ms (goal <= 20 ms; %d posts)\n",
                percentile(delays, 0.5), percentile(delays, 0.95), percentile(delays, 1.0), posts);
    return 0;
}
