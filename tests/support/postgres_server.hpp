#pragma once

#include <filesystem>
#include <string>

namespace flash::test {

// A PostgreSQL server of the test's own: initdb in a temporary folder,
// started with pg_ctl on a Unix socket there (no TCP port), stopped and
// removed at the end. As root it runs as the postgres user, which initdb
// needs. The superuser "postgres" is trusted on the socket; every other role
// signs in with its password.
class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Empty when it runs; else why not (the binaries missing, initdb failing).
    const std::string& error() const { return error_; }

    bool start();
    bool stop();

    // Its Unix socket, for a relay to reach it; the folder of its programs
    // (psql, createdb).
    std::filesystem::path socket_path() const { return root_ / ".s.PGSQL.5432"; }
    std::filesystem::path socket_folder() const { return root_; }
    const std::string& bin() const { return bin_; }

    // A URI for `user` (with `password` where given) and `database`.
    std::string url(const std::string& user = "postgres", const std::string& password = "",
                    const std::string& database = "postgres") const;
    // Runs `sql` as the superuser; the first value of the last result, or
    // "ERROR: …" when it failed.
    std::string sql(const std::string& statement, const std::string& database = "postgres") const;

private:
    bool as_owner(const std::string& command) const;

    std::filesystem::path root_, data_;
    std::string bin_;
    std::string error_;
};

}  // namespace flash::test
