#pragma once

#include "record/record_row.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace flash {

// One row of device values leased from the central record: its key, where it
// stood in its file, and its fields (a JSON object, column to value).
struct LeasedValues {
    std::string serial, values_file;
    int line = 0;
    std::string fields_json;
};

// The production record: a SQLite database of one table, in WAL mode with a
// busy timeout so that separate processes can each add their row. A file
// that is not such a record (another database, a newer schema, no database
// at all) is left exactly as it is.
class RecordStore {
public:
    // Opens the record at `path`; with `create`, makes it when it is missing
    // (its folder must exist). `error()` says why it cannot be used.
    RecordStore(const std::filesystem::path& path, bool create);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    bool usable() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // For what reads the record (record_queries): its connection and file.
    sqlite3* connection() const { return db_; }
    const std::filesystem::path& path() const { return path_; }

    // Adds one row in a transaction of its own; the reason when it could not.
    std::string add(const RecordRow& row);


    // Per-device values: the first of `serials` (the values file's rows by
    // their key column, in its order) that no run holds yet, claimed for
    // `run_id` in one transaction, so that no two runs, at once or after a
    // restart, ever take the same row. Its index; none when every one is
    // taken (or, with `error` set, when the record could not be asked).
    // `lines`: where each row stands in the file, for the record.
    std::optional<std::size_t> claim_values_row(const std::vector<std::string>& serials, const std::vector<int>& lines,
                                                const std::string& values_file, const std::string& run_id,
                                                std::string& error);
    // After the run: a row something was written with stays taken; one
    // nothing was written with is given back.
    std::string settle_claim(const std::string& serial, const std::string& run_id, bool written);
    // How many of `serials` no run holds.
    long unclaimed(const std::vector<std::string>& serials, std::string& error) const;

    // The outbox of a central record: the rows with a run id that no central
    // database has confirmed yet, oldest first, by their local ids.
    struct Waiting {
        long id = 0;
        RecordRow row;
    };
    std::vector<Waiting> waiting_rows(std::size_t limit, std::string& error) const;
    long waiting_count(std::string& error) const;
    // After the central database committed them.
    std::string mark_sent(const std::vector<long>& ids);

    // Device values leased from the central record: kept here, so that the
    // station goes on through an outage; its runs claim them as rows of a
    // values file.
    std::string add_leases(const std::vector<LeasedValues>& leases);
    std::vector<LeasedValues> leases(const std::string& values_file, std::string& error) const;
    // The leases no run has claimed; dropping them (before they are given
    // back) keeps those a run claimed meanwhile, and says which went.
    std::vector<std::string> unclaimed_leases(std::string& error) const;
    std::vector<std::string> drop_leases(const std::vector<std::string>& serials, std::string& error);

    // The schema this version of the tool writes.
    static constexpr int SCHEMA_VERSION = 5;

private:
    std::string prepare_schema();

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    std::string error_;
};

}  // namespace flash
