#include "transcript.hpp"

namespace flash::test {

void Transcript::collect_calls() {
    for (auto& call : fake_.take_new_invocations()) lines_.push_back("run| " + call);
}

void Transcript::write(std::string_view text, OutputKind kind) {
    std::lock_guard lock(mutex_);
    collect_calls();
    lines_.push_back((kind == OutputKind::error ? "err| " : "out| ") + std::string(text));
}

void Transcript::pause(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    collect_calls();
    lines_.push_back("pause| " + std::to_string(duration.count()) + "ms");
}

void Transcript::note(const std::string& line) {
    std::lock_guard lock(mutex_);
    collect_calls();
    lines_.push_back(line);
}

std::vector<std::string> Transcript::lines() {
    std::lock_guard lock(mutex_);
    collect_calls();
    return lines_;
}

}  // namespace flash::test
