// The local record's schema: its versions, each migration from the one
// before, and what says a file is a record of this tool.
#include "record/record_store.hpp"

#include "record/sqlite_statement.hpp"

#include <sqlite3.h>

#include <optional>

namespace flash {

using sqlite::failure;
using sqlite::run;
using sqlite::Statement;

namespace {

// "DRFX" in the database header says the file is ours.
constexpr int APPLICATION_ID = 0x44524658;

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

}  // namespace flash
