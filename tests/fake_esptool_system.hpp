#pragma once

// What the fake esptool needs of its system beyond the C and C++ runtimes:
// one file for POSIX, one for Windows.
#include <string>

namespace fake_system {

// Called first: on Windows the standard streams write their bytes
// unchanged (no "\r\n" for "\n"), as on POSIX.
void prepare_streams();

// `handler` for every signal that interrupts esptool (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT; on Windows SIGINT, SIGBREAK, SIGTERM), except one it
// was started with ignored, as Python leaves those alone.
void catch_interrupting_signals(void (*handler)(int));

// Sleeps `seconds`, going on after a signal's handler returned.
void sleep_seconds(unsigned seconds);

// Kills the program that started it, as a crash of that program would end it.
void kill_parent();

// Ends itself by SIGTERM at its default action.
[[noreturn]] void end_by_sigterm();

// Writes to standard output until it takes no more, without waiting.
void fill_stdout();

// The descriptors it was started with, each after a blank: " 0 1 2".
std::string open_descriptors();

std::string md5_hex(const std::string& bytes);

}  // namespace fake_system
