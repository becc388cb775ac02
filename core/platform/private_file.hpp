#pragma once

#include <string>
#include <string_view>

namespace flash {

// A file of this process's own in the temporary folder (mode 0600, a name
// nobody else can guess), removed when the object goes, however a step ends.
class PrivateFile {
public:
    // `prefix` begins the name; `content` is written into it. An empty path()
    // says it could not be made (or filled), and error() why.
    explicit PrivateFile(const std::string& prefix, std::string_view content = {});
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

}  // namespace flash
