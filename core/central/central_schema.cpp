// The central record's schema: made in a new database, brought up to date
// in an older one, and a database not its own left as it is.
#include "central/central_store.hpp"

#include "central/postgres_result.hpp"

#include <algorithm>
#include <cstdlib>

namespace flash {

using postgres::Result;

namespace {

// What the tool's own schema says of itself, in its own table.
constexpr const char* APPLICATION = "dorvane-flash-record";

std::string first_schema() {
    std::string columns;
    for (const RecordColumn& column : RECORD_COLUMNS) {
        columns += std::string(columns.empty() ? "" : ", ") + column.name + " " + column.central_type;
    }
    return std::string("CREATE TABLE dorvane_meta (key text PRIMARY KEY, value text NOT NULL);"
                       "INSERT INTO dorvane_meta VALUES ('application', '") +
           APPLICATION + "'), ('schema_version', '" + std::to_string(CentralStore::SCHEMA_VERSION) + "');" +
           "CREATE TABLE flash_runs (" + columns +
           ", received_at timestamptz NOT NULL DEFAULT now());"
           "CREATE INDEX flash_runs_started ON flash_runs (started_at);"
           "CREATE INDEX flash_runs_mac ON flash_runs (mac, outcome);"
           "CREATE INDEX flash_runs_serial ON flash_runs (serial);"
           // Device values every station shares: a row is leased to one station, then used by one run.
           "CREATE TABLE device_values (serial text PRIMARY KEY, values_file text NOT NULL, line integer NOT NULL, "
           "fields jsonb NOT NULL, loaded_at timestamptz NOT NULL DEFAULT now(), leased_to text, "
           "leased_at timestamptz, used_at timestamptz);"
           "CREATE INDEX device_values_free ON device_values (values_file, line) "
           "WHERE leased_to IS NULL AND used_at IS NULL;";
}

// Schema 2: what the local record's schema 5 brought: what a run wrote
// (update or provision), the set's digest, what it replaced.
std::string provision_columns() {
    std::string sql;
    for (const RecordColumn& column : RECORD_COLUMNS) {
        if (column.since == 5) sql += std::string("ALTER TABLE flash_runs ADD COLUMN ") + column.name + " " + column.central_type + ";";
    }
    return sql;
}

// Schema 3: a lease held by a station's local record (its name alone is no
// proof: a new PC, a new log folder, two stations named alike), renewed at
// `leased_at` and free from `lease_expires` on (its holder's own expiry,
// whatever another station's is); the MAC a row was used for.
constexpr const char* LEASES_BY_HOLDER =
    "ALTER TABLE device_values ADD COLUMN lease_holder text, ADD COLUMN lease_expires timestamptz, "
    "ADD COLUMN used_mac text;"
    "UPDATE device_values d SET used_mac = r.mac FROM flash_runs r "
    "WHERE r.serial = d.serial AND d.used_at IS NOT NULL AND r.mac IS NOT NULL;"
    "DROP INDEX device_values_free;"
    "CREATE INDEX device_values_unused ON device_values (values_file, line) WHERE used_at IS NULL;"
    "CREATE INDEX device_values_by_mac ON device_values (used_mac, values_file) WHERE used_mac IS NOT NULL;";

// Migration i takes the schema from version i + 1 to i + 2. A new
// database's first schema already has every run column: it is made at
// version 2.
const std::string MIGRATIONS[CentralStore::SCHEMA_VERSION - 1] = {provision_columns(), LEASES_BY_HOLDER};
constexpr int FIRST_SCHEMA_VERSION = 2;

// What takes schema `version` to the current one.
std::string migrations_from(int version) {
    std::string sql;
    for (int from = std::max(version, 1); from < CentralStore::SCHEMA_VERSION; ++from) sql += MIGRATIONS[from - 1];
    return sql + "UPDATE dorvane_meta SET value = '" + std::to_string(CentralStore::SCHEMA_VERSION) +
           "' WHERE key = 'schema_version';";
}

}  // namespace

std::string CentralStore::prepare_schema() {
    const auto run = [&](const std::string& sql) { return Result(connection_.exec(sql.c_str())); };
    if (!run("BEGIN").ok()) return failure("cannot begin");
    // Two stations making it at once: one waits for the other's commit.
    if (!run("SELECT pg_advisory_xact_lock(4478148108435506009)").ok()) return failure("cannot lock");
    std::string why;
    const Result meta(connection_.exec("SELECT to_regclass('dorvane_meta') IS NOT NULL, "
                                    "(SELECT count(*) FROM pg_tables WHERE schemaname = current_schema())"));
    if (!meta.ok()) {
        why = failure("cannot read its schema");
    } else if (meta.value(0, 0) == "t") {
        const Result own(connection_.exec("SELECT (SELECT value FROM dorvane_meta WHERE key = 'application'), "
                                       "(SELECT value FROM dorvane_meta WHERE key = 'schema_version')"));
        if (!own.ok()) {
            why = failure("cannot read its schema");
        } else if (own.value(0, 0) != APPLICATION) {
            why = shown_url() + " is not a Dorvane flash record; it is left as it is";
        } else if (std::atoi(own.value(0, 1).c_str()) > SCHEMA_VERSION) {
            why = shown_url() + " was written by a newer version of this tool (central schema " + own.value(0, 1) +
                  "); it is left as it is";
        } else if (const int version = std::atoi(own.value(0, 1).c_str());
                   version < SCHEMA_VERSION && !run(migrations_from(version)).ok()) {
            why = failure("cannot bring its schema up to date (once as the database's owner)");
        }
    } else if (meta.value(0, 1) != "0") {
        why = shown_url() + " holds tables of another program; it is left as it is";
    } else if (!run(first_schema() + migrations_from(FIRST_SCHEMA_VERSION)).ok()) {
        why = failure("cannot make its schema");
    }
    if (why.empty() && !run("COMMIT").ok()) why = failure("cannot commit its schema");
    if (!why.empty()) run("ROLLBACK");
    return why;
}

}  // namespace flash
