/*
 * Reads a chip's serial output after a start and decides how the start went. start_log_lines turns
 * raw bytes into lines, dropping CSI escapes and carriage returns. judge_start_log reads only
 * complete lines. It stops at a second ROM banner (a restart) or a known failure phrase, and
 * collects the app_init lines naming the loaded offset, project, version and ELF digest to compare
 * with the expected app. `settled` says no more output is coming; until then, answers that need
 * later lines are held back.
 */
#include "device/start_log.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace flash {

namespace {

// Any line containing one of these substrings ends the judgement, and "Rebooting..." counts too.
constexpr std::array<std::string_view, 12> FAILURES{
    "invalid header",
    "Failed to verify partition table",
    "load partition table error",
    "invalid magic byte",
    "Image hash failed",
    "Checksum failed",
    "is not bootable",
    "No bootable app partitions",
    "ota data partition invalid",
    "Guru Meditation Error",
    "abort() was called",
    "Rebooting...",
};

bool is_banner(std::string_view line) { return line.starts_with("ets ") || line.starts_with("ESP-ROM:"); }

bool is_failure(std::string_view line) {
    return std::any_of(FAILURES.begin(), FAILURES.end(),
                       [&](std::string_view failure) { return line.find(failure) != std::string_view::npos; });
}

// The value after "Label:" in an app_init line, without its padding.
std::string field_after(std::string_view line, std::string_view label) {
    const auto at = line.find(label);
    if (at == std::string_view::npos) return {};
    std::string_view value = line.substr(at + label.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
}

// A banner's reset line comes within this many lines of it.
constexpr std::size_t RESET_LINE_WITHIN = 4;

// "rst:0xc (SW_CPU_RESET)" of a banner's reset line; empty when it has not
// come (yet).
std::string reset_reason(const std::vector<std::string>& lines, std::size_t banner) {
    // Looks at the banner line and the three after it, and keeps the text before the first comma.
    for (std::size_t i = banner; i < lines.size() && i < banner + RESET_LINE_WITHIN; ++i) {
        if (lines[i].starts_with("rst:")) return lines[i].substr(0, lines[i].find(','));
    }
    return {};
}

}  // namespace

std::vector<std::string> start_log_lines(std::string_view raw) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A lone ESC without '[' is dropped by itself. After "ESC [", the parameter bytes are
        // skipped, and the loop's increment skips the final byte.
        if (c == '\x1b') {
            // A CSI sequence ends with a byte from '@' to '~'.
            if (i + 1 < raw.size() && raw[i + 1] == '[') {
                i += 2;
                while (i < raw.size() && (raw[i] < '@' || raw[i] > '~')) ++i;
            }
            continue;
        }
        if (c == '\r') continue;
        if (c == '\n') {
            lines.emplace_back();
            continue;
        }
        lines.back() += c;
    }
    // Drops the empty line a trailing newline opens, so empty input gives no lines.
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

StartJudgement judge_start_log(std::string_view raw, const AppDescription& expected, std::uint32_t expected_offset,
                               bool settled) {
    // Only what ends in a line break is a line yet.
    const std::string_view complete = raw.substr(0, raw.find_last_of('\n') + 1);
    // With no newline yet, find_last_of gives npos and npos + 1 wraps to 0, so nothing is read.
    const std::vector<std::string> lines = start_log_lines(complete);
    StartJudgement judgement;
    bool banner_seen = false, reached_main = false;
    std::string loaded_offset, project, version, elf_sha;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (is_banner(line)) {
            // Until `settled`, a second banner whose four-line window is not yet full returns a
            // default judgement, so the caller can wait for its reset line.
            if (banner_seen) {
                judgement.reason = reset_reason(lines, i);
                // Named by its reset line, which may still be coming.
                if (judgement.reason.empty() && !settled && lines.size() < i + RESET_LINE_WITHIN) return {};
                if (judgement.reason.empty()) judgement.reason = "a new start of the chip";
                judgement.verdict = StartVerdict::keeps_restarting;
                return judgement;
            }
            banner_seen = true;
            continue;
        }
        if (is_failure(line)) {
            // A failure after app_main counts as a restart and one before it as a failed start.
            // The failing line becomes the reason.
            judgement.verdict = reached_main ? StartVerdict::keeps_restarting : StartVerdict::did_not_start;
            judgement.reason = line;
            return judgement;
        }
        if (const auto at = line.find("Loaded app from partition at offset "); at != std::string::npos) {
            loaded_offset = line.substr(at + std::string_view("Loaded app from partition at offset ").size());
        }
        if (line.find("Project name:") != std::string::npos) project = field_after(line, "Project name:");
        if (line.find("App version:") != std::string::npos) version = field_after(line, "App version:");
        if (line.find("ELF file SHA256:") != std::string::npos) elf_sha = field_after(line, "ELF file SHA256:");
        if (line.find("Calling app_main()") != std::string::npos) reached_main = judgement.reached_main = true;
    }
    // The offset is parsed as hex, so "0x10000" matches an expected offset of 0x10000.
    if (!loaded_offset.empty() && std::strtoul(loaded_offset.c_str(), nullptr, 16) != expected_offset) {
        judgement.verdict = StartVerdict::other_app;
        judgement.reason = "the app at " + loaded_offset;
        return judgement;
    }
    // The log shows the first digits of the ELF SHA-256, then "...".
    const std::string digits = elf_sha.substr(0, elf_sha.find('.'));
    // Fields the log never printed count as matching. "1a2b3c4d..." is cut at its first '.' and
    // must begin the expected hex digest.
    const bool same_sha = digits.empty() || expected.elf_sha256_hex().starts_with(digits);
    const bool same_name = (project.empty() || project == expected.project) &&
                           (version.empty() || version == expected.version);
    if (!same_name || !same_sha) {
        judgement.verdict = StartVerdict::other_app;
        judgement.reason = project + " " + version;
        // The printed digits are kept only when name and version agree, that is, when the digest
        // alone differs.
        if (same_name) judgement.elf_sha_printed = digits;
        return judgement;
    }
    // A start needs app_main, a loaded offset and a settled log. Otherwise the verdict is left
    // unset, and the last non-empty line records where the log stopped.
    if (reached_main && !loaded_offset.empty() && settled) {
        judgement.verdict = StartVerdict::started;
        judgement.project = project.empty() ? expected.project : project;
        judgement.version = version.empty() ? expected.version : version;
        return judgement;
    }
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!line->empty()) {
            judgement.last_line = *line;
            break;
        }
    }
    return judgement;
}

}  // namespace flash
