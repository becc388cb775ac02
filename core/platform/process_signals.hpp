#pragma once

#include <csignal>

#ifndef _WIN32
#include <spawn.h>
#endif

namespace flash {

// Called first in both programs' main, before any thread or child: records
// which signals the program was started with ignored (nohup's SIGHUP, the
// SIGINT of a shell's background job), which then stay ignored in the
// program and in esptool, and puts SIGCHLD back to its default action, so a
// parent that ignored it cannot make every child's status uncollectable.
void prepare_process_signals();

bool ignored_at_start(int signal);

// A write to a pipe nobody reads then fails with EPIPE instead of ending
// the program (Windows has no such signal).
void ignore_broken_pipe_signal();

#ifndef _WIN32

// The signals a child starts with at their default action: every one but
// those ignored at start.
sigset_t child_default_signals();

// Makes a child start with those defaults and nothing blocked, whatever
// this program ignores or blocks itself (SIGPIPE, for one).
bool set_child_signal_defaults(posix_spawnattr_t& attributes);
#endif

}  // namespace flash
