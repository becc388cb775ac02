// What is read from the central record: its rows and its report, in
// PostgreSQL's words, as the local record has them (times in UTC).
#include "central/central_store.hpp"

#include "central/postgres_result.hpp"
#include "record/record_time.hpp"

#include <cstdlib>

namespace flash {

using postgres::Result;

namespace {

// Presents one row of a PostgreSQL result to the shared record reader: every column arrives as
// text, numbers are parsed with atol (so text that does not begin with a number reads as 0), and
// truth is only PostgreSQL's text "t".
class PostgresAnswer final : public AnswerRow {
public:
    PostgresAnswer(const Result& result, int row) : result_(result), row_(row) {}
    std::string text(int column) const override { return result_.value(row_, column); }
    long number(int column) const override { return std::atol(result_.value(row_, column).c_str()); }
    bool truth(int column) const override { return result_.value(row_, column) == "t"; }

private:
    // Held by reference, so the Result must outlive this row; query_since hands each row to take
    // while its Result is still in scope.
    const Result& result_;
    int row_;
};

// Times and seconds as the local record writes them.
std::string column_as_text(const RecordColumn& column) {
    const std::string name = column.name;
    if (column.central_bare_type() == "timestamptz") return central_time_text(name);
    if (column.central_bare_type() == "real") return "to_char(" + name + ", 'FM999999990.0')";
    return name + "::text";
}

// A NULL $1 falls back to '-infinity', so an empty since (sent as NULL) selects every run; days
// are the UTC date of started_at.
RecordDialect postgres_dialect() {
    return {
        " WHERE started_at >= coalesce($1::timestamptz, '-infinity')",
        "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD')",
        [](const std::string& expression) { return central_time_text(expression); },
        [](const std::string& column) { return "max(" + column + ")"; },
        column_as_text,
        "run_id",
    };
}

}  // namespace

RecordQuery CentralStore::query_since(const std::string& since, const std::string& what, std::string& error) const {
    // The query captures error by reference, so the caller's string must outlive each call; a
    // failed answer sets it from the connection's reason and returns false before any row is
    // taken.
    return [this, since, what, &error](const std::string& sql, const std::function<void(const AnswerRow&)>& take) {
        const char* parameters[] = {since.empty() ? nullptr : since.c_str()};
        const Result result(connection_.exec(sql.c_str(), 1, parameters));
        if (!result.ok()) {
            error = failure(what);
            return false;
        }
        for (int r = 0; r < PQntuples(result.get); ++r) take(PostgresAnswer(result, r));
        return true;
    };
}

std::vector<RecordRow> CentralStore::rows(const std::string& since, std::string& error) const {
    // An unusable store reports the error kept from its construction and reads nothing.
    if (!usable()) {
        error = error_;
        return {};
    }
    return read_rows(postgres_dialect(), query_since(since, "cannot read the runs", error));
}

RecordSummary CentralStore::summary(const std::string& since, ReportGrouping grouping, std::string& error) const {
    if (!usable()) {
        error = error_;
        return {};
    }
    return read_summary(postgres_dialect(), grouping, query_since(since, "cannot read the report", error));
}

}  // namespace flash
