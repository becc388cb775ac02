// The cost of checking an image before any device work: a whole app slot's
// worth (1.25 MiB) with a SHA-256 digest, read from a file and inspected,
// median of many runs. Goal: at most 5 ms. Usage: image_check_bench [RUNS]
#include "report/fatal_stop.hpp"
#include "device/firmware_image.hpp"
#include "image_builder.hpp"
#include "platform/digest.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

template <typename F>
double median_ms(int runs, F&& work) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    flash::test::ImageRecipe recipe;
    recipe.digest = true;
    // Segments filling the slot, as a large application has.
    recipe.segments = {{0x3F400020, std::string(0x40000, '\x5A')}, {0x400D0020, std::string(0xFFF00, '\xA5')}};
    const std::string bytes = flash::test::build_image(recipe);
    const auto path = std::filesystem::temp_directory_path() / "dorvane-image-check-bench.bin";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    const double check = median_ms(runs, [&] { flash::check_firmware_image(path.string()); });
    const double digest = median_ms(runs, [&] { flash::sha256(bytes); });
    std::filesystem::remove(path);
    std::printf("image check of %zu bytes with digest: median %.2f ms (goal <= 5 ms)\n", bytes.size(), check);
    std::printf("  the platform's SHA-256 of the same bytes alone: median %.2f ms\n", digest);
    return 0;
}
