#include "sqlite_query.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace flash::test {

Rows query(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    Rows rows;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, sql.c_str(),
            [](void* found, int columns, char** values, char**) {
                std::vector<std::string> row;
                for (int i = 0; i < columns; ++i) row.push_back(values[i] ? values[i] : "");
                static_cast<Rows*>(found)->push_back(row);
                return 0;
            },
            &rows, nullptr);
    }
    sqlite3_close(db);
    return rows;
}

void execute(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace flash::test
