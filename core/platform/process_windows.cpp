/*
 * Starts a child process on Windows with its standard streams taken from the null device, our own
 * handles or fresh pipes, and passes CreateProcessW an explicit list of the handles it may
 * inherit. The child is created suspended, put in a job that kills every process in it when the
 * job handle closes, and only then resumed. With Output::read, two reader threads move pipe data
 * into a mutex-guarded queue that next_output drains. wait caches the exit code, and the
 * destructor ends the job, waits for the process and joins the readers.
 */
#include "platform/process.hpp"

#include "platform/wide_text.hpp"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <mutex>
#include <thread>

namespace flash {

namespace {

// Owns one handle and closes it on reset or destruction. A null handle and INVALID_HANDLE_VALUE
// are both held as null, because some calls fail with one and some with the other, so operator
// bool tests for either.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    // Closes the handle it holds before taking over the other one, which is left empty.
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    void reset() {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = nullptr;
    }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

// An inheritable copy of one of our handles, for the child's handle list;
// ours stays as it was.
Handle inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    // A null or invalid handle, or a failed duplicate, gives an empty Handle; the Output::ours
    // case then falls back to the null device.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return Handle();
    }
    return Handle(copy);
}

// NUL, opened inheritable and shared, for a stream the child should not use: reads end at once and
// writes go nowhere.
Handle null_device(bool for_writing) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherited, OPEN_EXISTING, 0, nullptr));
}

// A pipe whose write end the child inherits; the read end stays ours.
bool open_pipe(Handle& read_end, Handle& write_end) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!CreatePipe(&read_handle, &write_handle, &inherited, 0)) return false;
    read_end = Handle(read_handle);
    write_end = Handle(write_handle);
    return SetHandleInformation(read_handle, HANDLE_FLAG_INHERIT, 0) != 0;
}

// A pipe's reading end, for the child to inherit, that holds `text` and
// then its end: sized to take all of it before anyone reads.
Handle input_holding(const std::string& text) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!CreatePipe(&read_handle, &write_handle, &inherited, static_cast<DWORD>(text.size() + 4096))) return Handle();
    Handle read_end(read_handle);
    // The write end closes on return, whichever way the function returns, so the child reads
    // end-of-file right after the text.
    const Handle write_end(write_handle);
    DWORD written = 0;
    if (!WriteFile(write_handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
        return Handle();
    }
    return read_end;
}

// One argument as CommandLineToArgvW and the C runtime read it back:
// quoted when it holds a blank or a quote or is empty; backslashes doubled
// only where a quote follows them.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    // Plain arguments go in unquoted: abc stays abc, while my file becomes "my file" and an empty
    // argument becomes "".
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and one more escapes the quote; elsewhere they
        // stay single. For example, a\"b gives a\\\"b inside the quotes.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// Our environment with `changes` set, sorted by name as Windows keeps it;
// names compare without regard to case.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::wstring> entries;
    wchar_t* ours = GetEnvironmentStringsW();
    // The entries are null-terminated strings one after another, and an empty string ends them.
    for (const wchar_t* entry = ours; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        entries.emplace_back(entry);
    }
    if (ours != nullptr) FreeEnvironmentStringsW(ours);
    const auto name_of = [](const std::wstring& entry) {
        // "=C:=C:\dir" entries name a drive's folder: their name starts after the first '='.
        const std::size_t equals = entry.find(L'=', 1);
        // For "=C:=C:\dir" the search from index 1 finds the '=' at index 3, giving the name
        // "=C:"; for "Path=..." it gives "PATH".
        return upper(entry.substr(0, equals));
    };
    for (const auto& [name, value] : changes) {
        const std::wstring wide_name = wide_from_utf8(name);
        // Names compare upper-cased, so setting "path" replaces an existing "Path" rather than
        // adding a second entry.
        std::erase_if(entries, [&](const std::wstring& entry) { return name_of(entry) == upper(wide_name); });
        entries.push_back(wide_name + L"=" + wide_from_utf8(value));
    }
    // A stable sort keeps entries whose names compare equal in the order they were added.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const std::wstring& a, const std::wstring& b) { return name_of(a) < name_of(b); });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    // A second null after the last entry's own null ends the block.
    block += L'\0';
    return block;
}

// A job that ends every process in it when its last handle closes: ours,
// when we end or die.
Handle job_that_ends_with_us() {
    // The State owns the only handle to this job. When that handle closes, whether through the
    // destructor or because our process dies, every process in the job ends.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return Handle();
    }
    return job;
}

// Only the common errors get words; any other shows its code as a number.
std::string start_error_text(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "no such file";
        case ERROR_ACCESS_DENIED:
            return "permission denied";
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return "not an executable for this system";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "not enough memory";
        default:
            return "system error " + std::to_string(error);
    }
}

// The exit code given to processes ended by end() or the destructor, which wait() then reports.
constexpr UINT ENDED_BY_US = 1;

DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so 0.4 ms left waits 1 ms rather than 0. The result is capped below INFINITE, so
    // a far deadline never turns into an endless wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

// How long each group of handles is waited for in turn, when there are
// more than one wait takes.
constexpr DWORD GROUP_SLICE_MS = 10;

}  // namespace

// Shared between the owning thread and the reader threads. The handles, id and exit status are
// touched only by the owner; chunks and streams_open change only under mutex.
struct Process::State {
    Handle process;
    Handle job;
    DWORD id = 0;
    std::string start_error;
    // Once set, wait() returns it without asking the system again.
    std::optional<int> exit_status;

    // The reader threads hand their pieces over here.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Chunk> chunks;
    // The number of pipes whose reader has not yet seen their end: 2 with Output::read and 0
    // otherwise, so next_output returns at once for the other modes.
    int streams_open = 0;
    std::vector<std::thread> readers;

    // Each thread owns its pipe handle. ReadFile fails or reads nothing once every write end is
    // closed, and the thread then counts its stream as ended.
    void read_from(Handle pipe, bool from_error) {
        readers.emplace_back([this, pipe = std::move(pipe), from_error] {
            char buffer[4096];
            DWORD count = 0;
            while (ReadFile(pipe.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
                const std::lock_guard lock(mutex);
                chunks.push_back(Chunk{from_error, std::string(buffer, count)});
                arrived.notify_all();
            }
            const std::lock_guard lock(mutex);
            --streams_open;
            arrived.notify_all();
        });
    }
};

// Each failure sets start_error and returns with no process. The Handles then close whatever was
// opened, so started() reports false.
Process::Process(const std::string& program, const std::vector<std::string>& arguments, const Options& options)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    // An empty input gives the null device; otherwise it gives a pipe that already holds the whole
    // text.
    Handle input = options.input.empty() ? null_device(false) : input_holding(options.input);
    Handle output;
    Handle error;
    Handle output_read;
    Handle error_read;
    switch (options.output) {
        case Output::ours:
            // Inheritable copies of our output and error, or the null device where a copy cannot
            // be made.
            output = inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE));
            error = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
            if (!output) output = null_device(true);
            if (!error) error = null_device(true);
            break;
        case Output::read:
            // Only the write ends go to the child; the read ends are kept for the reader threads.
            if (!open_pipe(output_read, output) || !open_pipe(error_read, error)) {
                state.start_error = "cannot make a pipe for its output: " + start_error_text(GetLastError());
                return;
            }
            break;
        case Output::discard:
            output = null_device(true);
            error = null_device(true);
            break;
    }
    // Any of the three may be empty after a failed open or copy, and GetLastError still tells why.
    if (!input || !output || !error) {
        state.start_error = "cannot hand it its standard streams: " + start_error_text(GetLastError());
        return;
    }
    // The status stream keeps its value, which the child is told of: the
    // handle itself is listed, inheritable while the child starts.
    std::vector<HANDLE> inherited{input.get(), output.get(), error.get()};
    // The integer from Options converted back to the handle it holds.
    const auto status = reinterpret_cast<HANDLE>(options.status);
    DWORD status_flags = 0;
    if (options.status != NO_HANDLE) {
        // The handle's own flags are saved so they can be restored once the child has started.
        if (!GetHandleInformation(status, &status_flags) ||
            !SetHandleInformation(status, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            state.start_error = "cannot hand it its status stream: " + start_error_text(GetLastError());
            return;
        }
        inherited.push_back(status);
    }

    // A first call with no list only reports the memory size the list needs.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attribute_memory(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
    // PROC_THREAD_ATTRIBUTE_HANDLE_LIST restricts inheritance to the listed handles, so no other
    // inheritable handle of ours reaches the child.
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        state.start_error = "cannot list its handles: " + start_error_text(GetLastError());
        return;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // STARTF_USESTDHANDLES makes the child take the three handles below as its standard streams.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = error.get();
    startup.lpAttributeList = attributes;

    const std::wstring wide_program = wide_from_utf8(program);
    std::wstring command_line;
    // The program path is also quoted as the first word of the command line, the word the child
    // reads as its own name.
    append_quoted(command_line, wide_program);
    for (const std::string& argument : arguments) {
        command_line += L' ';
        append_quoted(command_line, wide_from_utf8(argument));
    }
    // The block must stay alive until CreateProcessW has copied it.
    std::wstring environment = environment_block(options.environment);

    state.job = job_that_ends_with_us();
    if (!state.job) {
        state.start_error = "cannot make a job for it: " + start_error_text(GetLastError());
        DeleteProcThreadAttributeList(attributes);
        return;
    }
    // Suspended until it is in the job, so that nothing it starts escapes;
    // a process group of its own, so that an interruption can be passed to
    // it alone.
    PROCESS_INFORMATION info{};
    // Inheritance is turned on here, but the attribute list limits it to the listed handles.
    const BOOL created = CreateProcessW(
        wide_program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
        environment.data(), nullptr, &startup.StartupInfo, &info);
    // Read at once, before the calls below can replace the last error.
    const DWORD start_failure = created ? 0 : GetLastError();
    DeleteProcThreadAttributeList(attributes);
    // The status handle gets its saved flags back, so children started later do not inherit it
    // unless it is listed again.
    if (options.status != NO_HANDLE) SetHandleInformation(status, HANDLE_FLAG_INHERIT, status_flags);
    if (!created) {
        state.start_error = start_error_text(start_failure);
        return;
    }
    Handle thread(info.hThread);
    state.process = Handle(info.hProcess);
    state.id = info.dwProcessId;
    // On failure the still-suspended child is terminated and waited for. Resetting the process
    // handle then makes started() false.
    if (!AssignProcessToJobObject(state.job.get(), state.process.get())) {
        state.start_error = "cannot put it in its job: " + start_error_text(GetLastError());
        TerminateProcess(state.process.get(), ENDED_BY_US);
        WaitForSingleObject(state.process.get(), INFINITE);
        state.process.reset();
        return;
    }
    // Only now, inside the job, does the child run, so anything it starts is in the job too.
    ResumeThread(thread.get());
    if (options.output == Output::read) {
        // Our copies of the write ends go, so that the pipes end with the
        // child's own.
        output.reset();
        error.reset();
        // Set before either thread starts, so each reader's decrement counts down from 2.
        state.streams_open = 2;
        state.read_from(std::move(output_read), false);
        state.read_from(std::move(error_read), true);
    }
}

// Ends the job and waits up to ten seconds for the process, then terminates it directly and waits
// again.
Process::~Process() {
    if (state_->job) TerminateJobObject(state_->job.get(), ENDED_BY_US);
    if (state_->process && WaitForSingleObject(state_->process.get(), 10000) != WAIT_OBJECT_0) {
        TerminateProcess(state_->process.get(), ENDED_BY_US);
        WaitForSingleObject(state_->process.get(), 10000);
    }
    // Every writer is gone with the job: the readers see the pipes end.
    for (std::thread& reader : state_->readers) reader.join();
}

bool Process::started() const { return static_cast<bool>(state_->process); }

const std::string& Process::start_error() const { return state_->start_error; }

std::uint32_t Process::id() const { return state_->id; }

// Waits until a chunk is queued or both streams have ended. Chunks already queued are still handed
// out after the streams end; an empty queue at the deadline gives nothing.
std::optional<Process::Chunk> Process::next_output(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_until(lock, deadline, [&] { return !state_->chunks.empty() || state_->streams_open == 0; });
    if (state_->chunks.empty()) return std::nullopt;
    Chunk chunk = std::move(state_->chunks.front());
    state_->chunks.pop_front();
    return chunk;
}

// Ended only once both streams are closed and every chunk has been taken.
bool Process::output_ended() const {
    const std::lock_guard lock(state_->mutex);
    return state_->chunks.empty() && state_->streams_open == 0;
}

std::optional<int> Process::wait(std::chrono::steady_clock::time_point deadline) {
    if (!started()) return std::nullopt;
    // A status already collected is returned at once, whatever the deadline.
    if (state_->exit_status) return state_->exit_status;
    DWORD code = 0;
    if (WaitForSingleObject(state_->process.get(), milliseconds_until(deadline)) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(state_->process.get(), &code)) {
        return std::nullopt;
    }
    state_->exit_status = static_cast<int>(code);
    return state_->exit_status;
}

// Handles are gathered in index order. With more handles than one WaitForMultipleObjects call
// accepts, the groups are polled in turn until the deadline.
std::optional<std::size_t> Process::wait_any(const std::vector<Process*>& processes,
                                             std::chrono::steady_clock::time_point deadline) {
    std::vector<HANDLE> handles;
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        // A process that never started counts as ended, and its index returns before any wait.
        if (!processes[i]->started()) return i;
        handles.push_back(processes[i]->state_->process.get());
        indexes.push_back(i);
    }
    // An empty list gives nothing at once.
    if (handles.empty()) return std::nullopt;
    const auto in_group = [&](std::size_t first, DWORD milliseconds) -> std::optional<std::size_t> {
        const auto count = static_cast<DWORD>(std::min<std::size_t>(handles.size() - first, MAXIMUM_WAIT_OBJECTS));
        const DWORD result = WaitForMultipleObjects(count, handles.data() + first, FALSE, milliseconds);
        // A signaled position in the group maps back to the index in processes.
        if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) return indexes[first + (result - WAIT_OBJECT_0)];
        return std::nullopt;
    };
    // With one group, a single wait covers the whole time left.
    if (handles.size() <= MAXIMUM_WAIT_OBJECTS) return in_group(0, milliseconds_until(deadline));
    for (bool first_round = true;; first_round = false) {
        for (std::size_t first = 0; first < handles.size(); first += MAXIMUM_WAIT_OBJECTS) {
            // The first round polls each group without waiting. Later rounds give each group up to
            // 10 ms: with 130 processes, groups of 64, 64 and 2 are waited for in turn.
            const DWORD slice = first_round ? 0 : std::min(GROUP_SLICE_MS, milliseconds_until(deadline));
            if (const auto ended = in_group(first, slice)) return ended;
        }
        // Checked after each full round, so every group is looked at once more after the deadline
        // has passed.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
}

// Ctrl-Break, the one console event a process group of its own receives.
void Process::interrupt() {
    // The new process group's id is the child's process id. Nothing is sent once an exit status
    // has been collected.
    if (started() && !state_->exit_status) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, state_->id);
}

void Process::end() {
    // Does not wait: wait() later collects the exit code ENDED_BY_US.
    if (state_->job) TerminateJobObject(state_->job.get(), ENDED_BY_US);
}

}  // namespace flash
