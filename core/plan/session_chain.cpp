/*
 * Tracks whether a controller's last esptool session left its loader waiting, so the next session
 * can take it without a reset, and runs sessions through that state. run_in_chain asks next() to
 * mark the planned command, runs it, then hands the outcome to ended(), which records a waiting
 * loader only after a clean exit that left one. A waiting loader is matched by port, rate and the
 * port's device node. When a session that took a waiting loader reaches no chip, reached_no_chip
 * says so, found_reset_chip breaks the chain for good, and the session runs once more with a
 * reset.
 */
#include "plan/session_chain.hpp"

#include "esptool/runner.hpp"
#include "plan/config.hpp"
#include "plan/run.hpp"
#include "report/output_sink.hpp"

#include <algorithm>

#include <sys/stat.h>

namespace flash {

std::optional<SessionChain> SessionChain::at_first_rate(const std::vector<std::string>& baud_list) {
    const auto usable =
        std::find_if(baud_list.begin(), baud_list.end(), [](const std::string& b) { return is_usable_baud(b); });
    if (usable == baud_list.end()) return std::nullopt;
    return SessionChain(*usable);
}

SessionChain::Node SessionChain::node_of(const std::string& port) {
    struct stat info {};
    // A port that stat cannot reach gives the default Node, whose exists is false.
    if (::stat(port.c_str(), &info) != 0) return {};
    return {true, info.st_dev, info.st_ino, info.st_rdev};
}

EsptoolCommand SessionChain::next(EsptoolCommand planned, bool last) const {
    // Every part must match: a change of rate or port, or a node replaced since under the same
    // name, makes the session reset the chip as usual.
    planned.takes_waiting_loader = !broken_ && waiting_ && waiting_->port == planned.port &&
                                   waiting_->baud == planned.baud && waiting_->node == node_of(planned.port);
    // Once the chain is broken, no session leaves its loader waiting either, so each later one
    // starts and ends as an unchained one.
    planned.leaves_loader_waiting = !broken_ && !last;
    return planned;
}

void SessionChain::ended(const EsptoolCommand& command, const EsptoolAttempt& attempt) {
    // Cleared first, so a session that failed, never started or was the last leaves nothing for
    // the next one to take.
    waiting_.reset();
    // After a failure the loader may be anywhere, or at another rate.
    if (attempt.started && attempt.status == 0 && command.leaves_loader_waiting) {
        waiting_ = Waiting{command.port, command.baud, node_of(command.port)};
    }
}

void SessionChain::found_reset_chip() {
    broken_ = true;
    waiting_.reset();
}

bool reached_no_chip(const EsptoolAttempt& attempt) {
    // A session that never ran, or that exited 0, is no sign of a lost loader.
    if (!attempt.started || attempt.status == 0) return false;
    // prepare_esp_object prints it once connect_esp has found a chip.
    const auto connected = [](const std::string& line) { return line.starts_with("Connected to "); };
    // Once esptool has printed a Connected line, a chip was reached, and the failure is a real
    // one, not a missing loader.
    if (std::any_of(attempt.lines.begin(), attempt.lines.end(), connected)) return false;
    static constexpr const char* NO_CHIP_WORDS[] = {
        // loader.py slip_reader
        "No serial data received.",
        "Serial data stream stopped",
        "Invalid head of packet (",
        "Invalid SLIP escape",
        "Packet content transfer stopped",
        // cmds.py detect_chip, a register read that gave what no chip holds
        "Failed to autodetect chip type.",
        // loader.py command, an answer to another request
        "Response doesn't match request.",
    };
    // Any line that holds any of the phrases, anywhere in it, counts.
    return std::any_of(attempt.lines.begin(), attempt.lines.end(), [](const std::string& line) {
        return std::any_of(std::begin(NO_CHIP_WORDS), std::end(NO_CHIP_WORDS),
                           [&](const char* words) { return line.find(words) != std::string::npos; });
    });
}

EsptoolAttempt run_in_chain(Run& run, SessionChain* chain, const EsptoolCommand& planned, bool last, bool silent) {
    if (chain == nullptr) return run_esptool_command(run, planned, silent);
    EsptoolCommand command = chain->next(planned, last);
    RunRecord& record = run.record();
    // The count before the attempt, so a failed chained attempt can be dropped from the record.
    const std::size_t kept = record.attempt_count();
    EsptoolAttempt attempt = run_esptool_command(run, command, silent);
    // Only a session that skipped the reset can be explained by a reset chip; every other failure
    // is returned as it is.
    if (command.takes_waiting_loader && reached_no_chip(attempt)) {
        // No failed rate: the chip was only not where the last session left it.
        record.forget_attempts_from(kept);
        chain->found_reset_chip();
        run.write_item("⚠️ The controller did not answer where the last session left it: it was reset. Running the "
                   "session again with a reset ...");
        // Asked again after found_reset_chip, so the retry neither takes a loader nor leaves one
        // waiting.
        command = chain->next(planned, last);
        attempt = run_esptool_command(run, command, silent);
    }
    // Also called for the retry, which after a break records nothing, since leaves_loader_waiting
    // is then false.
    chain->ended(command, attempt);
    return attempt;
}

}  // namespace flash
