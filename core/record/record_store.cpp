#include "record/record_store.hpp"

#include "platform/file_checks.hpp"
#include "platform/interruption.hpp"
#include "record/sqlite_statement.hpp"

#include <sqlite3.h>

#include <chrono>
#include <system_error>

namespace flash {

namespace fs = std::filesystem;
using sqlite::failure;
using sqlite::Statement;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr int BUSY_STEP_MS = 10;

// As a busy timeout of BUSY_TIMEOUT_MS, except that a signal ends the wait
// at once: a run ends within a second of it whatever holds the record.
int wait_for_lock(void*, int calls) {
    if (pending_interruption() != 0 || calls * BUSY_STEP_MS >= BUSY_TIMEOUT_MS) return 0;
    sleep_unless_interrupted(std::chrono::milliseconds(BUSY_STEP_MS));
    return pending_interruption() == 0 ? 1 : 0;
}

}  // namespace

RecordStore::RecordStore(const std::filesystem::path& path, bool create) : path_(path) {
    std::error_code ec;
    if (!create && !std::filesystem::exists(path, ec)) {
        error_ = "there is no record at " + path.string();
        return;
    }
    const int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const bool existed = std::filesystem::exists(path, ec);
    // SQLite takes UTF-8 names everywhere; on POSIX these are the path's own bytes.
    const std::u8string name = path.u8string();
    if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite names the last of its attempts; the folder says why a new file cannot be.
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        const std::string refusal = existed ? std::string() : folder_write_refusal(folder);
        if (!refusal.empty()) {
            error_ = "cannot create " + path.string() + ": " + refusal;
        } else {
            error_ = "cannot open " + failure(db_, path);
        }
        return;
    }
    sqlite3_busy_handler(db_, wait_for_lock, nullptr);
    error_ = prepare_schema();
}

RecordStore::~RecordStore() { sqlite3_close_v2(db_); }

std::string RecordStore::add(const RecordRow& row) {
    if (!usable()) return error_;
    Statement insert(db_, "INSERT INTO flash_runs (" + record_column_list(false) + ") VALUES (" + record_column_list(true) + ")");
    if (!insert.prepared()) return failure(db_, path_);
    for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
        insert.bind(static_cast<int>(i + 1), row.*RECORD_COLUMNS[i].field);
    }
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return failure(db_, path_);
    return {};
}

}  // namespace flash
