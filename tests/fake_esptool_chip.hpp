#pragma once

// The fake esptool's controller: what it keeps between sessions (whether the
// last one left esptool's loader waiting, and at which rate) and, with
// $FAKE_ESPTOOL_TIMING=uart, what each part of a session costs on a UART.
//
// With $FAKE_ESPTOOL_STATE naming a folder, each port has a file there,
// "{port, '/' as '_'}": "waiting {baud}" after a session that exited 0 with
// --after no-reset-stub, gone after any other (a hard reset, a failure:
// the chip is not left where a next session could take it). A file
// "{port, '/' as '_'}.resets-when-closed" stands for a board that resets
// the chip whenever the port is closed: no loader ever waits there. Without
// the folder nothing is kept, and a chained session always finds the loader.
// With $FAKE_ESPTOOL_TIMES naming a file, each session adds a line to it,
// "{port} {start} {end}" by CLOCK_MONOTONIC in ns, for a benchmark to tell
// esptool's time from the tool's own.
//
// A session with --before no-reset-no-sync sends its first command without a
// sync, at its rate: where no loader waits at that rate, nothing answers
// and it fails as esptool v5 does (cmds.py detect_chip tries twice, each
// read waits loader.py's DEFAULT_TIMEOUT of 3 s for a packet, then "No serial
// data received."), status 2.
//
// The timing model (esptool v5.3.1 measured against a simulated ESP32 with
// UART timing, and reset.py): esptool's start-up 170 ms; the reset and the
// sync at 115200 70 ms, and the rate change 50 ms (loader.py change_baud's
// own sleep) where a session resets; reading the chip's description and MAC
// 40 ms; the stub's 6,800 bytes at the rate the session opened the port at
// (0.59 s at 115200 after a reset, 0.07 s at 921600 when it took a waiting
// loader), unless --no-stub; every byte a command moves (a write's
// compressed data, a read, a dump's words) at 10 bits a byte at the session's
// rate, plus 8 % for esptool's framing and the flash's own time (a 400,031-
// byte write took 4.8 s at 921600, its bytes 4.34 s); HardReset's 100 ms RTS
// pulse at the end of a session that hard-resets.
#include <string>

namespace fake_chip {

struct Session {
    std::string port, baud;
    bool takes_waiting_loader = false;  // --before no-reset-no-sync
    bool no_stub = false;               // --no-stub
    std::string after = "hard-reset";   // --after
};

// Whether a chained session finds a loader waiting at its port and rate.
bool loader_waits(const Session& session);
// What esptool v5 prints, on standard output and on standard error, when a
// chained session finds none.
std::string no_chip_output(const Session& session);
std::string no_chip_error();
// The chip's state once the session has ended with `status`.
void remember(const Session& session, int status);
// The clock $FAKE_ESPTOOL_TIMES counts by; the session's line there.
long long monotonic_ns();
void note_times(const Session& session, long long started_ns);

// Whether $FAKE_ESPTOOL_TIMING asks for the UART model.
bool uart_timing();
// The session's own cost before its command moves a byte; a chained
// session's wait for an answer that never comes; the end's reset.
void take_start_time(const Session& session);
void take_no_chip_time();
void take_end_time(const Session& session, int status);
// `bytes` moved at `baud`, 10 bits a byte plus esptool's framing.
void take_wire_time(unsigned long bytes, const std::string& baud);

}  // namespace fake_chip
