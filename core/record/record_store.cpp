#include "record/record_store.hpp"

#include "platform/interruption.hpp"
#include "record/record_time.hpp"
#include "record/sqlite_statement.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>

#include <unistd.h>

namespace flash {

namespace fs = std::filesystem;
using sqlite::failure;
using sqlite::run;
using sqlite::Statement;

namespace {

// "DRFX" in the database header says the file is ours.
constexpr int APPLICATION_ID = 0x44524658;
constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr int BUSY_STEP_MS = 10;

// As a busy timeout of BUSY_TIMEOUT_MS, except that a signal ends the wait
// at once: a run ends within a second of it whatever holds the record.
int wait_for_lock(void*, int calls) {
    if (pending_interruption() != 0 || calls * BUSY_STEP_MS >= BUSY_TIMEOUT_MS) return 0;
    sleep_unless_interrupted(std::chrono::milliseconds(BUSY_STEP_MS));
    return pending_interruption() == 0 ? 1 : 0;
}

// Migration i takes the schema from version i to i + 1.
std::string first_schema() {
    std::string columns;
    for (const RecordColumn& column : RECORD_COLUMNS) {
        if (column.since == 1) columns += std::string(", ") + column.name + " " + column.sqlite_type;
    }
    return "CREATE TABLE flash_runs (id INTEGER PRIMARY KEY" + columns +
           ");\n"
           "CREATE INDEX flash_runs_started ON flash_runs (started_at);\n"
           // What the report counts, each read from its index alone.
           "CREATE INDEX flash_runs_mac ON flash_runs (mac, outcome, started_at);\n"
           "CREATE INDEX flash_runs_day ON flash_runs (substr(started_at, 1, 10), image_sha256, outcome, started_at);";
}
// The columns a version brought, added to the table of the one before.
std::string columns_of_version(int version) {
    std::string sql;
    for (const RecordColumn& column : RECORD_COLUMNS) {
        if (column.since == version) sql += std::string("ALTER TABLE flash_runs ADD COLUMN ") + column.name + " " + column.sqlite_type + ";\n";
    }
    return sql;
}

// Which values rows runs have taken: a serial (the row's key) once only.
constexpr const char* CLAIMS_TABLE =
    "CREATE TABLE device_value_claims (serial TEXT PRIMARY KEY, values_file TEXT, values_line INTEGER, "
    "run_id TEXT NOT NULL, claimed_at TEXT NOT NULL, used INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX flash_runs_serial ON flash_runs (serial);";

// When the central database confirmed the row; none: it waits to be sent.
// and the device values rows leased from it.
constexpr const char* OUTBOX =
    "ALTER TABLE flash_runs ADD COLUMN central_sent_at TEXT;\n"
    "CREATE INDEX flash_runs_waiting ON flash_runs (central_sent_at, id) WHERE run_id IS NOT NULL;\n"
    "CREATE TABLE device_value_leases (serial TEXT PRIMARY KEY, values_file TEXT NOT NULL, values_line INTEGER, "
    "fields TEXT NOT NULL, leased_at TEXT NOT NULL);";

// The MAC each claim was made for (a controller flashed again gets its row
// again), taken from its run's row where the record has one; when a lease
// may be taken, whether it is being given back, and this record's name in
// the central record's leases.
constexpr const char* CLAIMS_BY_MAC =
    "ALTER TABLE device_value_claims ADD COLUMN mac TEXT;\n"
    "UPDATE device_value_claims SET mac = (SELECT mac FROM flash_runs WHERE flash_runs.run_id = device_value_claims.run_id);\n"
    "CREATE INDEX device_value_claims_mac ON device_value_claims (mac);\n"
    "ALTER TABLE device_value_leases ADD COLUMN usable_until REAL;\n"
    "ALTER TABLE device_value_leases ADD COLUMN given_back INTEGER NOT NULL DEFAULT 0;\n"
    "CREATE TABLE lease_holder (id TEXT NOT NULL);\n"
    "INSERT INTO lease_holder VALUES (lower(hex(randomblob(16))));";

const std::string MIGRATIONS[RecordStore::SCHEMA_VERSION] = {first_schema(), columns_of_version(2),
                                                              columns_of_version(3) + CLAIMS_TABLE, OUTBOX,
                                                              columns_of_version(5), CLAIMS_BY_MAC};


struct Identity {
    long long application_id = 0, schema = 0, objects = 0;
};

// In one statement, so in one read transaction: another process making the
// record at the same moment is seen before its commit or after, never half.
std::optional<Identity> identity_of(sqlite3* db) {
    Statement query(db, "SELECT (SELECT application_id FROM pragma_application_id), "
                        "(SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master)");
    if (!query.prepared() || sqlite3_step(query.get()) != SQLITE_ROW) return std::nullopt;
    return Identity{sqlite3_column_int64(query.get(), 0), sqlite3_column_int64(query.get(), 1),
                    sqlite3_column_int64(query.get(), 2)};
}

// Why the file cannot be taken as it is; empty when it is ours at the
// current schema, or fresh, or ours at an older one.
std::string refusal(const Identity& found, const std::filesystem::path& path) {
    if (found.application_id == APPLICATION_ID) {
        if (found.schema > RecordStore::SCHEMA_VERSION) {
            return path.string() + " was written by a newer version of this tool (record schema " +
                   std::to_string(found.schema) + "); it is left as it is";
        }
        return {};
    }
    if (found.application_id != 0 || found.objects != 0 || found.schema != 0) {
        return path.string() + " is not a Dorvane flash record; it is left as it is";
    }
    return {};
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
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite names the last of its attempts; the folder says why a new file cannot be.
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        if (!existed && ::access(folder.c_str(), W_OK) != 0) {
            error_ = "cannot create " + path.string() + ": " + std::strerror(errno);
        } else {
            error_ = "cannot open " + failure(db_, path);
        }
        return;
    }
    sqlite3_busy_handler(db_, wait_for_lock, nullptr);
    error_ = prepare_schema();
}

RecordStore::~RecordStore() { sqlite3_close_v2(db_); }

std::string RecordStore::prepare_schema() {
    const auto found = identity_of(db_);
    if (!found) {
        return sqlite3_errcode(db_) == SQLITE_NOTADB ? path_.string() + " is not a database; it is left as it is"
                                                     : failure(db_, path_);
    }
    if (std::string why = refusal(*found, path_); !why.empty()) return why;
    if (found->application_id == APPLICATION_ID && found->schema == SCHEMA_VERSION) return {};
    if (sqlite3_db_readonly(db_, "main") == 1) return path_.string() + " is not a Dorvane flash record yet";

    // Another process may be making it at the same moment: look again
    // inside the write transaction.
    if (!run(db_, "BEGIN IMMEDIATE")) return failure(db_, path_);
    const auto now = identity_of(db_);
    std::string why = now ? refusal(*now, path_) : failure(db_, path_);
    if (why.empty() && now->schema < SCHEMA_VERSION) {
        for (long long version = now->schema; version < SCHEMA_VERSION && why.empty(); ++version) {
            if (!run(db_, MIGRATIONS[version])) why = failure(db_, path_);
        }
        if (why.empty() && !(run(db_, "PRAGMA application_id = " + std::to_string(APPLICATION_ID)) &&
                             run(db_, "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)))) {
            why = failure(db_, path_);
        }
    }
    if (why.empty() && !run(db_, "COMMIT")) why = failure(db_, path_);
    if (!why.empty()) {
        run(db_, "ROLLBACK");
        return why;
    }
    // Once set, WAL stays with the file; a process that finds it busy leaves it to another.
    run(db_, "PRAGMA journal_mode = WAL");
    return {};
}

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

std::optional<std::size_t> RecordStore::claim_values_row(const std::vector<std::string>& serials,
                                                        const std::vector<int>& lines, const std::string& values_file,
                                                        const std::string& run_id, const std::string& mac, bool leased,
                                                        std::string& error) {
    if (!usable()) {
        error = error_;
        return std::nullopt;
    }
    // BEGIN IMMEDIATE takes the write lock first: the rows read are the rows
    // no other run can claim before this one commits.
    if (!run(db_, "BEGIN IMMEDIATE")) {
        error = failure(db_, path_);
        return std::nullopt;
    }
    std::set<std::string> taken, usable_leases;
    const auto read_into = [&](const char* sql, std::set<std::string>& into) {
        Statement select(db_, sql);
        int step = select.prepared() ? SQLITE_ROW : SQLITE_ERROR;
        while (step == SQLITE_ROW && (step = sqlite3_step(select.get())) == SQLITE_ROW) into.insert(select.text(0));
        if (step != SQLITE_DONE && error.empty()) error = failure(db_, path_);
    };
    read_into("SELECT serial FROM device_value_claims", taken);
    // Read in the same transaction as the claim: a lease the sender has just
    // dropped, or that is no longer confirmed, is never taken.
    if (leased) {
        read_into("SELECT serial FROM device_value_leases WHERE given_back = 0 AND usable_until > julianday('now')",
                  usable_leases);
    }
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; error.empty() && i < serials.size(); ++i) {
        if (!taken.contains(serials[i]) && (!leased || usable_leases.contains(serials[i]))) {
            chosen = i;
            break;
        }
    }
    if (chosen) {
        Statement insert(db_, "INSERT INTO device_value_claims (serial, values_file, values_line, run_id, claimed_at, mac) "
                              "VALUES (?1, ?2, ?3, ?4, " + sqlite_now() + ", ?5)");
        if (!insert.prepared()) {
            error = failure(db_, path_);
        } else {
            insert.bind(1, serials[*chosen]);
            insert.bind(2, values_file);
            insert.bind(3, *chosen < lines.size() ? std::to_string(lines[*chosen]) : std::string());
            insert.bind(4, run_id);
            insert.bind(5, mac);
            if (sqlite3_step(insert.get()) != SQLITE_DONE) error = failure(db_, path_);
        }
    }
    if (error.empty() && !run(db_, "COMMIT")) error = failure(db_, path_);
    if (!error.empty()) {
        run(db_, "ROLLBACK");
        return std::nullopt;
    }
    return chosen;
}

std::vector<std::string> RecordStore::claimed_by(const std::string& mac, std::string& error) const {
    std::vector<std::string> found;
    if (!usable()) {
        error = error_;
        return found;
    }
    Statement select(db_, "SELECT serial FROM device_value_claims WHERE mac = ?1 ORDER BY claimed_at DESC, rowid DESC");
    if (!select.prepared()) {
        error = failure(db_, path_);
        return found;
    }
    select.bind(1, mac);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) found.push_back(select.text(0));
    if (step != SQLITE_DONE) error = failure(db_, path_);
    return found;
}

std::string RecordStore::settle_claim(const std::string& serial, const std::string& run_id, bool written) {
    if (!usable()) return error_;
    Statement statement(db_, written ? "UPDATE device_value_claims SET used = 1 WHERE serial = ?1 AND run_id = ?2"
                                     : "DELETE FROM device_value_claims WHERE serial = ?1 AND run_id = ?2 AND used = 0");
    if (!statement.prepared()) return failure(db_, path_);
    statement.bind(1, serial);
    statement.bind(2, run_id);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) return failure(db_, path_);
    return {};
}

long RecordStore::unclaimed(const std::vector<std::string>& serials, std::string& error) const {
    if (!usable()) {
        error = error_;
        return 0;
    }
    std::set<std::string> taken;
    Statement select(db_, "SELECT serial FROM device_value_claims");
    int step = select.prepared() ? SQLITE_ROW : SQLITE_ERROR;
    while (step == SQLITE_ROW && (step = sqlite3_step(select.get())) == SQLITE_ROW) taken.insert(select.text(0));
    if (step != SQLITE_DONE) error = failure(db_, path_);
    long count = 0;
    for (const std::string& serial : serials) count += taken.contains(serial) ? 0 : 1;
    return count;
}

std::vector<RecordStore::Waiting> RecordStore::waiting_rows(std::size_t limit, std::string& error) const {
    std::vector<Waiting> found;
    if (!usable()) {
        error = error_;
        return found;
    }
    Statement select(db_, "SELECT id, " + record_column_list(false) +
                              " FROM flash_runs WHERE run_id IS NOT NULL AND central_sent_at IS NULL ORDER BY id LIMIT ?1");
    if (!select.prepared()) {
        error = failure(db_, path_);
        return found;
    }
    sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(limit));
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        Waiting waiting;
        waiting.id = select.number(0);
        for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
            waiting.row.*RECORD_COLUMNS[i].field = select.text(static_cast<int>(i + 1));
        }
        found.push_back(std::move(waiting));
    }
    if (step != SQLITE_DONE) error = failure(db_, path_);
    return found;
}

long RecordStore::waiting_count(std::string& error) const {
    if (!usable()) {
        error = error_;
        return 0;
    }
    Statement count(db_, "SELECT count(*) FROM flash_runs WHERE run_id IS NOT NULL AND central_sent_at IS NULL");
    if (!count.prepared() || sqlite3_step(count.get()) != SQLITE_ROW) {
        error = failure(db_, path_);
        return 0;
    }
    return count.number(0);
}

std::string RecordStore::mark_sent(const std::vector<long>& ids) {
    if (!usable()) return error_;
    if (!run(db_, "BEGIN IMMEDIATE")) return failure(db_, path_);
    Statement update(db_, "UPDATE flash_runs SET central_sent_at = " + sqlite_now() + " WHERE id = ?1");
    std::string error = update.prepared() ? std::string() : failure(db_, path_);
    for (const long id : ids) {
        if (!error.empty()) break;
        update.bind(1, std::to_string(id));
        if (sqlite3_step(update.get()) != SQLITE_DONE) error = failure(db_, path_);
        sqlite3_reset(update.get());
    }
    if (error.empty() && !run(db_, "COMMIT")) error = failure(db_, path_);
    if (!error.empty()) run(db_, "ROLLBACK");
    return error;
}

}  // namespace flash
