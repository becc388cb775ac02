#include "temp_dir.hpp"

#include "image_builder.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace flash::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // As mkdtemp makes it (a fresh name, only the owner's), on every system.
    const fs::path base = fs::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "dorvane-test-%08x", static_cast<unsigned>(random()));
        std::error_code ec;
        if (fs::create_directory(base / name, ec)) {
            fs::permissions(base / name, fs::perms::owner_all, fs::perm_options::replace);
            // Canonical, so expected paths match what the code computes.
            path_ = fs::canonical(base / name);
        } else if (ec) {
            throw std::runtime_error("cannot make a folder in " + base.string() + ": " + ec.message());
        }
    }
    if (path_.empty()) throw std::runtime_error("no fresh folder name in " + base.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string esp_image(std::size_t size) {
    ImageRecipe recipe;
    recipe.size = size;
    return build_image(recipe);
}

}  // namespace flash::test
