#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

// The record's own use of SQLite: a prepared statement, finalized however
// its scope ends; running a statement; the words for a failure.
namespace flash::sqlite {

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) { status_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return status_ == SQLITE_OK; }
    sqlite3_stmt* get() const { return stmt_; }
    void bind(int index, const std::string& text) {
        if (text.empty()) {
            sqlite3_bind_null(stmt_, index);
        } else {
            sqlite3_bind_text(stmt_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
    }
    std::string text(int column) const {
        const unsigned char* value = sqlite3_column_text(stmt_, column);
        return value ? reinterpret_cast<const char*>(value) : "";
    }
    long number(int column) const { return static_cast<long>(sqlite3_column_int64(stmt_, column)); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int status_ = SQLITE_ERROR;
};

// What went wrong, with the file's path and the system's error where it tells.
std::string failure(sqlite3* db, const std::filesystem::path& path);

bool run(sqlite3* db, const std::string& sql);

}  // namespace flash::sqlite
