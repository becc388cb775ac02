/*
 * The POSIX side of the station's system calls: SIGPIPE ignored, descriptors closed on exec, the
 * job log opened close-on-exec, the status stream fixed at descriptor 3, and SIGINT to each job.
 */
#include "line_system.hpp"

#include "device_job.hpp"

#include "esptool/child_process.hpp"

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace flash_line {

void keep_running_on_closed_output() { std::signal(SIGPIPE, SIG_IGN); }

void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

int open_job_log(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }

void name_status_stream(JobRequest&, int) {}

int job_status_descriptor(const JobRequest&) { return JOB_STATUS_FD; }

void stop_jobs(const std::vector<const flash::ChildProcess*>& jobs) {
    for (const flash::ChildProcess* job : jobs) {
        // A child that never started has no pid to signal.
        if (job->started()) ::kill(job->pid(), SIGINT);
    }
}

}  // namespace flash_line
