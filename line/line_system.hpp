#pragma once

#include "job_request.hpp"

#include <string>
#include <vector>

namespace flash {
class ChildProcess;
}

namespace flash_line {

// The station's own writes report a closed output; they never end it.
void keep_running_on_closed_output();

// The job's status stream, for this process alone: none of its children
// gets it.
void keep_from_children(int fd);

// The job's log, opened to append to (made when missing); -1 with errno
// set when it cannot be.
int open_job_log(const std::string& path);

// What the station tells a job of its status stream (`fd`, the writing end
// it hands over): nothing on POSIX, where it is the job's descriptor 3; on
// Windows the value of the handle the job inherits.
void name_status_stream(JobRequest& request, int fd);

// The status stream's descriptor in the job.
int job_status_descriptor(const JobRequest& request);

// Every job of the station is told to stop as Ctrl-C tells it: SIGINT to
// each on POSIX; on Windows, where a console event cannot be sent to one
// process group, Ctrl-C to every process of the console, the station's
// own included.
void stop_jobs(const std::vector<const flash::ChildProcess*>& jobs);

}  // namespace flash_line
