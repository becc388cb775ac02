/*
 * Turns a caught exception into a message naming its demangled type and its text, or a fixed line
 * when the thrown object is no std::exception.
 */
#include "explain/diagnostic.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace flash {

namespace {

std::string demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    // Falls back to the mangled name when demangling fails.
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

std::string failure_diagnostic(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return "Unexpected error (" + demangled(typeid(e)) + "): " + e.what();
    } catch (...) {
        return "Unexpected error (unknown kind): no message";
    }
}

}  // namespace flash
