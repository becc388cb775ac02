#include "report/output_sink.hpp"

#include "platform/interruption.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace flash {

namespace {

// The whole line, unbuffered, so it is out before esptool writes to the
// same descriptor. False when the descriptor refused it, or when a signal
// interrupted the run while nobody read it.
bool write_line(int fd, std::string_view text) {
    std::string line(text);
    line += '\n';
    return write_all_while(fd, line, [] { return pending_interruption() == 0; });
}

bool standard_output_is_a_file() {
    struct stat status {};
    return ::fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

void ConsoleSink::write(std::string_view text, OutputKind kind) {
    if (kind == OutputKind::error) {
        write_line(STDERR_FILENO, text);  // nowhere left to report a failure
        return;
    }
    if (write_line(STDOUT_FILENO, text)) return;
    const int error = errno;
    // Interrupted: the run ends by the signal at its next step.
    if (pending_interruption() != 0) return;
    // A log file that cannot take more (a full disk) loses lines, but the
    // run and its verdict stay the device's; standard error says so once.
    if (error != EPIPE && standard_output_is_a_file()) {
        if (note_output_lost(error)) {
            write_line(STDERR_FILENO, "⚠️ The log is incomplete: " + error_words(error) + ".");
        }
        return;
    }
    // Going on would flash with nobody seeing the outcome: the run stops
    // before its next device command, which keeps the device as far as it
    // got.
    note_output_closed();
}

bool OutputSink::note_output_lost(int error) {
    int none = 0;
    return output_lost_error_.compare_exchange_strong(none, error == 0 ? EIO : error);
}

std::string error_words(int error) {
    std::string words = std::strerror(error);
    if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z' && (words.size() < 2 || words[1] > 'Z')) {
        words[0] = static_cast<char>(words[0] - 'A' + 'a');
    }
    return words;
}

}  // namespace flash
