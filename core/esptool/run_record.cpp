/*
 * Keeps, under one mutex, what a run learns: the device facts, the esptool attempts and flags for
 * device steps. Every member takes the lock, and getters return copies, so threads see consistent
 * snapshots. command_started and command_ended are called as a pair around each esptool run. The
 * failure flag follows only commands that are not read-only, so a probe that succeeds after a
 * failed write leaves that failure standing.
 */
#include "esptool/run_record.hpp"

namespace flash {

// The run's start time is fixed when the record is built.
RunRecord::RunRecord() { facts_.started = std::chrono::system_clock::now(); }

void RunRecord::note_device(const std::string& port, const DeviceInfo& device, const std::string& image_path,
                            const FirmwareImage& image) {
    std::lock_guard lock(mutex_);
    facts_.port = port;
    facts_.device = device;
    facts_.image_path = image_path;
    facts_.image = image;
}

void RunRecord::note_start_verdict(std::string verdict) {
    std::lock_guard lock(mutex_);
    facts_.start_verdict = std::move(verdict);
}

RunFacts RunRecord::facts() const {
    std::lock_guard lock(mutex_);
    return facts_;
}

void RunRecord::command_started(bool only_reads) {
    std::lock_guard lock(mutex_);
    current_is_device_step_ = !only_reads;
    // Once set, device_step_started_ is never cleared.
    if (!only_reads) device_step_started_ = true;
}

void RunRecord::command_ended(int status) {
    std::lock_guard lock(mutex_);
    // The status of a read-only command leaves the flag as it was.
    if (current_is_device_step_) last_device_command_failed_ = status != 0;
}

void RunRecord::add_attempt(const EsptoolAttempt& attempt) {
    std::lock_guard lock(mutex_);
    attempts_.push_back(attempt);
}

void RunRecord::note_start_log(std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    start_log_ = std::move(lines);
}

std::vector<std::string> RunRecord::start_log() const {
    std::lock_guard lock(mutex_);
    return start_log_;
}

std::vector<EsptoolAttempt> RunRecord::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

std::size_t RunRecord::attempt_count() const {
    std::lock_guard lock(mutex_);
    return attempts_.size();
}

void RunRecord::forget_attempts_from(std::size_t index) {
    std::lock_guard lock(mutex_);
    // An index at or past the end does nothing; with 5 attempts, index 3 keeps attempts 0 to 2.
    if (index >= attempts_.size()) return;
    attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(index), attempts_.end());
}

void RunRecord::note_security(const SecurityState& state) {
    const std::lock_guard lock(mutex_);
    facts_.security = state;
}

void RunRecord::note_slots_verified() {
    const std::lock_guard lock(mutex_);
    slots_verified_ = true;
}

bool RunRecord::slots_verified() const {
    const std::lock_guard lock(mutex_);
    return slots_verified_;
}

bool RunRecord::device_step_started() const {
    std::lock_guard lock(mutex_);
    return device_step_started_;
}

bool RunRecord::last_device_command_failed() const {
    std::lock_guard lock(mutex_);
    return last_device_command_failed_;
}

}  // namespace flash
