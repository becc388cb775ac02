#include "console.hpp"

#include "failure_diagnostic.hpp"
#include "fatal_stop.hpp"
#include "flash_run.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace flash {

int run_console(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        main(std::nullopt, arguments);
        return 0;
    } catch (const FatalStop& stop) {
        return stop.code();  // its message is already on standard error
    } catch (...) {
        const std::string diagnostic = failure_diagnostic(std::current_exception());
        std::fprintf(stderr, "%s\n", diagnostic.c_str());
        std::fflush(stderr);
        return 1;
    }
}

}  // namespace flash
