#pragma once

#include "esptool/output_tail.hpp"
#include "platform/unique_fd.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace flash {

class Process;

// One child (an esptool, or a line job) from its start to its reaping. Standard input is the
// null device, or a given text; its output either goes straight to this program's own
// streams or is read (`keep_output`) into a tail and, with `pass_on`,
// written on unchanged. Whatever happens in between, the child is reaped:
// one still running when the object goes is killed and waited for.
class ChildProcess {
public:
    struct Options {
        bool use_search_path = false;  // posix_spawnp instead of posix_spawn
        bool keep_output = false;
        bool pass_on = true;
        // Hears the kept output as it arrives, when it is passed on; with
        // `on_output_writes` it passes it on itself.
        std::function<void(std::string_view)> on_output{};
        bool on_output_writes = false;
        // Hears the error number when our own stream refused some of the
        // output passed on (a full disk; not a closed pipe).
        std::function<void(int)> on_output_lost{};
        // Output that is not kept goes to the null device instead of ours.
        bool discard_output = false;
        // A descriptor of ours that the child gets as its descriptor 3; -1
        // for none. Nothing else of ours reaches it beyond 0, 1 and 2.
        int descriptor_3 = -1;
        // "NAME=value" entries in place of the inherited NAME.
        std::vector<std::string> environment{};
        // What the child reads on its standard input before its end, in
        // place of the null device. Written before the child starts, so it
        // must fit in a pipe (a few KiB).
        std::string input{};
    };

    // Starts `executable` with `args` after it. Raises std::system_error when
    // a pipe cannot be made, before anything is started.
    ChildProcess(const std::string& executable, const std::vector<std::string>& args, Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // posix_spawn's error number when the child could not be started.
    int spawn_error() const { return spawn_error_; }
    pid_t pid() const { return pid_; }

    // Reads its output while it runs (when kept), then reaps it: its exit
    // status, or its signal's number negated. False in `waited` when its
    // status could not be collected.
    int finish(OutputTail& tail, bool& waited);

private:
    void reap_now();

    pid_t pid_ = 0;
    int spawn_error_ = 0;
    bool reaped_ = false;
    Options options_;
    UniqueFd out_fd_, err_fd_;
    // Windows: the child itself (a shared_ptr, whose deleter is bound where
    // it is made, so that elsewhere Process stays an incomplete type).
    std::shared_ptr<Process> process_;
};

// A few words for posix_spawn's error number: "permission denied", "not
// an executable", ...
std::string spawn_error_text(int error);

}  // namespace flash
