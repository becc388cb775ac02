#pragma once

#include "esptool/commands.hpp"
#include "esptool/output_tail.hpp"

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace flash {

class Run;

// One controller's esptool sessions, chained. Each session but the last
// leaves esptool's loader waiting (--after no-reset-stub), and the next one
// takes it as it is (--before no-reset-no-sync) instead of resetting the
// chip, syncing at 115200, uploading the stub at 115200 and changing the
// rate again. What esptool does then (v5, __init__.py prepare_esp_object
// and loader.py):
//   - `initial_baud = ctx.obj["baud"]` with no-reset-no-sync (else
//     min(ESP_ROM_BAUD, baud)): the port opens at --baud, and since the
//     rate is not above the initial one, no change_baud follows;
//   - `_connect_attempt` returns at once for no-reset-no-sync: no reset, no
//     SYNC, so `sync_stub_detected` stays False, and `run_stub` uploads the
//     stub again, at --baud (it skips the upload only after a sync the stub
//     answered);
//   - `reset_chip(esp, "no-reset-stub")` only prints "Staying in flasher
//     stub.": the loader that ran the command (the stub, or the ROM's with
//     --no-stub) keeps waiting at the session's rate.
// So a session chains only onto one that exited 0, left its loader waiting,
// ran at the same rate, on the same port, which has not gone away since.
class SessionChain {
public:
    // The chain of a controller whose sessions run at the first rate of
    // `baud_list` esptool can be given; none when it has no such rate.
    static std::optional<SessionChain> at_first_rate(const std::vector<std::string>& baud_list);
    explicit SessionChain(std::string rate) : rate_(std::move(rate)) {}

    // The rate every session of the chain runs at first.
    const std::string& rate() const { return rate_; }

    // `planned` as the chain runs it next: taking the waiting loader where
    // the previous session left one on its port at its rate, and, unless it
    // is the controller's `last` session (which ends as planned), leaving
    // its own waiting.
    EsptoolCommand next(EsptoolCommand planned, bool last) const;
    // What a session run as next() made it left behind.
    void ended(const EsptoolCommand& command, const EsptoolAttempt& attempt);
    // A chained session found no chip: the controller was reset after all
    // (some boards do so when the port is closed). Its later sessions start
    // with a reset, as unchained ones do.
    void found_reset_chip();
    bool broken() const { return broken_; }

private:
    // A device node as stat(2) tells it: a port that goes away and comes
    // back is a new node, whatever its name.
    struct Node {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        dev_t special = 0;
        bool operator==(const Node&) const = default;
    };
    static Node node_of(const std::string& port);

    struct Waiting {
        std::string port, baud;
        Node node;
    };
    std::string rate_;
    std::optional<Waiting> waiting_;
    bool broken_ = false;
};

// What a session that took a waiting loader printed when there was none:
// loader.py's words for an answer that is no packet, nothing at all ("No
// serial data received.") or something else ("Invalid head of packet
// (0x…)", an application's output at another rate), and cmds.py's for a
// register read that named no chip, with no "Connected to" line: esptool
// never reached a chip.
bool reached_no_chip(const EsptoolAttempt& attempt);

// Runs `planned` as the next session of `chain`, as planned where `chain` is
// null (the console's runs). A chained session that reached no chip is run
// again at once with a reset, which the log says; only that second attempt
// counts, and the chain starts no session without a reset after it.
EsptoolAttempt run_in_chain(Run& run, SessionChain* chain, const EsptoolCommand& planned, bool last, bool silent);

}  // namespace flash
