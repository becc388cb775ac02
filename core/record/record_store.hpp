#pragma once

#include "record/flash_record.hpp"
#include "record/record_row.hpp"
#include "record/record_summary.hpp"

#include <chrono>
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
class RecordStore final : public FlashRecord {
public:
    // Opens the record at `path`; with `create`, makes it when it is missing
    // (its folder must exist). `error()` says why it cannot be used.
    RecordStore(const std::filesystem::path& path, bool create);
    ~RecordStore() override;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    bool usable() const override { return error_.empty(); }
    const std::string& error() const override { return error_; }
    const std::filesystem::path& path() const { return path_; }

    // Adds one row in a transaction of its own; the reason when it could not.
    std::string add(const RecordRow& row) override;
    std::vector<RecordRow> rows(const std::string& since, std::string& error) const override;
    RecordSummary summary(const std::string& since, ReportGrouping grouping, std::string& error) const override;
    std::string heading() const override;


    // Per-device values: the first of `serials` (the values file's rows by
    // their key column, in its order) that no run holds yet, claimed for
    // `run_id` and the controller's `mac` in one transaction, so that no two
    // runs, at once or after a restart, ever take the same row. Its index;
    // none when every one is taken (or, with `error` set, when the record
    // could not be asked). `lines`: where each row stands in the file, for
    // the record. With `leased`, only a row this record holds a usable lease
    // of (see add_leases) is taken.
    std::optional<std::size_t> claim_values_row(const std::vector<std::string>& serials, const std::vector<int>& lines,
                                                const std::string& values_file, const std::string& run_id,
                                                const std::string& mac, bool leased, std::string& error);
    // The rows claimed for a controller of `mac`, the newest first.
    std::vector<std::string> claimed_by(const std::string& mac, std::string& error) const;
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
    // values file. A lease is taken by a run only until `usable_for` after
    // the central record last confirmed it (the station's clock, never
    // compared with the database's): well before the central lease expires,
    // so that a row a run takes is still this station's when its use is sent.
    std::string add_leases(const std::vector<LeasedValues>& leases, std::chrono::milliseconds usable_for);
    // Every lease of `values_file` not given back, usable or not (a
    // controller flashed again gets its claimed row whatever its lease).
    std::vector<LeasedValues> leases(const std::string& values_file, std::string& error) const;
    // The usable leases no run has claimed.
    std::vector<std::string> unclaimed_leases(std::string& error) const;
    // The leases to renew: those no run claimed (given back or not), and
    // those whose run's row the central record does not have yet.
    std::vector<std::string> renewable_leases(std::string& error) const;
    // The central record renewed this station's leases and named those still
    // its own (`held`): they are usable again for `usable_for` (given back
    // ones taken up again), and the others no run claimed are dropped.
    std::string keep_leases(const std::vector<std::string>& held, std::chrono::milliseconds usable_for);
    // Giving back, first half: every lease no run claimed is marked given
    // back, so that no run takes it any more, before the central record
    // frees it. Every lease so marked, an earlier give-back's too.
    std::vector<std::string> mark_given_back(std::string& error);
    // Second half, once the central record has freed them.
    std::string drop_given_back(const std::vector<std::string>& serials);
    // Every lease a run here may still stand on: claimed by a run, or not
    // given back.
    std::vector<std::string> kept_leases(std::string& error) const;
    // What this record is called in the central record's leases: made with
    // its schema, so that a station whose record is lost never takes over
    // the leases of the one before, even under the same station name.
    std::string lease_holder(std::string& error) const;

    // The schema this version of the tool writes.
    static constexpr int SCHEMA_VERSION = 6;

private:
    std::string prepare_schema();
    // Runs a query of the report or the rows with `since` bound.
    RecordQuery query_since(const std::string& since, std::string& error) const;

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    std::string error_;
};

}  // namespace flash
