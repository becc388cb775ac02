#include "record/sqlite_statement.hpp"

#include "platform/interruption.hpp"

#include <system_error>

namespace flash::sqlite {

std::string failure(sqlite3* db, const std::filesystem::path& path) {
    std::string text = path.string() + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    if (const int error = db ? sqlite3_system_errno(db) : 0; error != 0 &&
                                                              sqlite3_errcode(db) != SQLITE_FULL) {
        text += " (" + std::generic_category().message(error) + ")";
    }
    if (db && sqlite3_errcode(db) == SQLITE_BUSY && pending_interruption() != 0) {
        text += "; the signal ended the wait for it";
    }
    return text;
}

bool run(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace flash::sqlite
