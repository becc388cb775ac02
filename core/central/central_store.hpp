#pragma once

#include "central/central_connection.hpp"
#include "central/central_url.hpp"
#include "device/csv_rows.hpp"
#include "record/record_row.hpp"
#include "record/flash_record.hpp"
#include "record/record_store.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace flash {

// The central record: one PostgreSQL database every station sends its rows
// to, with the station's name in each. The tool makes its schema (a schema
// version, as the local record has) and refuses, untouched, a database whose
// schema is newer than it knows or that holds tables not its own.
class CentralStore final : public FlashRecord {
public:
    // Connects to `url` (a libpq connection string or postgresql:// URI; the
    // password from the URL or libpq's own sources) within `limits`, as every
    // statement after, then makes or checks the schema. `error()` says why it
    // cannot be used, the URL always shown without its password, libpq's
    // words in one line and without it too.
    explicit CentralStore(const std::string& url, const CentralLimits& limits = {});
    ~CentralStore() override;
    CentralStore(const CentralStore&) = delete;
    CentralStore& operator=(const CentralStore&) = delete;

    bool usable() const override { return error_.empty(); }
    const std::string& error() const override { return error_; }

    // The rows in one transaction; a row whose run id is there already is
    // left as it is (a row sent twice is one row). The reason when it failed:
    // then none of them was written. A run that wrote a shared values row
    // uses it, in the same transaction: only when `lease_holder` holds its
    // lease, or when it is that controller's row already (flashed again); a
    // row used otherwise is left as it is and named in `not_leased`.
    std::string insert(const std::string& station, const std::vector<RecordRow>& rows,
                       const std::string& lease_holder = {}, std::vector<std::string>* not_leased = nullptr);

    // One row, under the station it names.
    std::string add(const RecordRow& row) override;
    // The runs as the local record has them (times in UTC).
    std::vector<RecordRow> rows(const std::string& since, std::string& error) const override;
    RecordSummary summary(const std::string& since, ReportGrouping grouping, std::string& error) const override;
    std::string heading() const override;
    const std::string& shown_url() const { return url_.shown(); }

    // Device values shared by every station. Loading a values file's rows
    // adds those whose key (serial) is not there yet.
    struct Loaded {
        long added = 0, present = 0;
    };
    Loaded load_values(const std::string& values_file, const std::vector<CsvRow>& rows, const std::string& key_column,
                       std::string& error);
    // Leases up to `count` free rows of `values_file` to `station` (as
    // `holder`, its local record's name), oldest line first, skipping rows
    // another station is leasing at this moment (FOR UPDATE SKIP LOCKED): no
    // row is ever leased to two stations. A lease lasts `expiry` (by the
    // database's clock) unless its holder renews it; then it is free again,
    // so that a station that died with its leases gives them back.
    std::vector<LeasedValues> lease_values(const std::string& values_file, const std::string& station,
                                           const std::string& holder, long count, std::chrono::seconds expiry,
                                           std::string& error);
    // Those of `serials` still leased to `holder` and not used, renewed for
    // `expiry` again; the others are no longer its own.
    std::vector<std::string> renew_leases(const std::string& holder, const std::vector<std::string>& serials,
                                          std::chrono::seconds expiry, std::string& error);
    // Rows leased and not used, given back in one statement.
    std::string release_values(const std::string& holder, const std::vector<std::string>& serials);
    // Every row leased to `holder` and not used, but those of `kept`, given
    // back in one statement: also the leases whose answer never reached the
    // station (a stop in the middle of the statement).
    std::string release_all_but(const std::string& holder, const std::vector<std::string>& kept);
    // The row of `values_file` a controller of `mac` was written with, if any.
    std::optional<LeasedValues> values_of_mac(const std::string& values_file, const std::string& mac,
                                              std::string& error);

    static constexpr int SCHEMA_VERSION = 3;

private:
    std::string prepare_schema();
    std::string failure(const std::string& what) const;
    // Runs a query of the report or the rows with `since` bound; `what`
    // failed when it cannot.
    RecordQuery query_since(const std::string& since, const std::string& what, std::string& error) const;

    CentralUrl url_;
    // After url_, which it reads; a query is no change to the store.
    mutable CentralConnection connection_;
    std::string error_;
};

}  // namespace flash
