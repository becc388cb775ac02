#include "character_columns.hpp"

#include <clocale>
#include <cwchar>
#include <initializer_list>
#include <locale.h>
#if __has_include(<xlocale.h>)
#include <xlocale.h>  // macOS: newlocale and uselocale
#endif

namespace flash_line {

namespace {

// wcwidth answers by the locale's character set, and a station may run in
// the C locale: ask a UTF-8 one, whatever the program's is.
locale_t utf8_locale() {
    static const locale_t locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
            if (const locale_t found = ::newlocale(LC_CTYPE_MASK, name, nullptr)) return found;
        }
        return static_cast<locale_t>(nullptr);
    }();
    return locale;
}

}  // namespace

int character_columns(char32_t code) {
    const locale_t utf8 = utf8_locale();
    const locale_t previous = utf8 != nullptr ? ::uselocale(utf8) : nullptr;
    const int width = ::wcwidth(static_cast<wchar_t>(code));
    if (previous != nullptr) ::uselocale(previous);
    return width;
}

}  // namespace flash_line
