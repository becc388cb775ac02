// What is read from a station's own record: its rows and its report, in
// SQLite's words.
#include "record/record_store.hpp"

#include "record/sqlite_statement.hpp"
#include "report/shown_text.hpp"

namespace flash {

using sqlite::failure;
using sqlite::Statement;

namespace {

// Hands the shared row readers the values at the statement's current step. It only refers to the
// statement, so it must not outlive it.
class SqliteAnswer final : public AnswerRow {
public:
    explicit SqliteAnswer(const Statement& statement) : statement_(statement) {}
    std::string text(int column) const override { return statement_.text(column); }
    long number(int column) const override { return statement_.number(column); }
    // Any nonzero number reads as true, which matches how SQLite stores booleans as integers.
    bool truth(int column) const override { return statement_.number(column) != 0; }

private:
    const Statement& statement_;
};

// The SQLite words the shared readers build their queries from: a since filter bound as ?1, the
// day as the first ten characters of started_at, and expressions and columns passed through
// unchanged.
RecordDialect sqlite_dialect() {
    return {
        " WHERE started_at >= ?1",
        "substr(started_at, 1, 10)",
        // Written as text already.
        [](const std::string& expression) { return expression; },
        // SQLite takes a column outside the group's aggregates as it is.
        [](const std::string& column) { return column; },
        [](const RecordColumn& column) { return std::string(column.name); },
        "id",
    };
}

}  // namespace

std::string RecordStore::heading() const { return "Record: " + shown_text(path_.string()); }

RecordQuery RecordStore::query_since(const std::string& since, std::string& error) const {
    // Every time is later than "0".
    return [this, from = since.empty() ? std::string("0") : since, &error](
               const std::string& sql, const std::function<void(const AnswerRow&)>& take) {
        Statement statement(db_, sql);
        if (!statement.prepared()) {
            error = failure(db_, path_);
            return false;
        }
        statement.bind(1, from);
        const SqliteAnswer answer(statement);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) take(answer);
        if (step != SQLITE_DONE) {
            error = failure(db_, path_);
            return false;
        }
        return true;
    };
}

// Gives an empty result, with the store's error, when the record cannot be used; otherwise
// read_rows runs the SQLite query built above.
std::vector<RecordRow> RecordStore::rows(const std::string& since, std::string& error) const {
    if (!usable()) {
        error = error_;
        return {};
    }
    return read_rows(sqlite_dialect(), query_since(since, error));
}

RecordSummary RecordStore::summary(const std::string& since, ReportGrouping grouping, std::string& error) const {
    if (!usable()) {
        error = error_;
        return {};
    }
    return read_summary(sqlite_dialect(), grouping, query_since(since, error));
}

}  // namespace flash
