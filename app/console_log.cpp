/*
 * Formats log records and alternate-screen frames and sends them to the terminal and a log file. A
 * record reaches standard_line directly or when no sink is installed; there its text is escaped,
 * written to the file, then queued for a thread that writes standard output. While the alternate
 * screen is active, console lines are held back until the standard screen returns, but file lines
 * go out at once. One process-wide object keeps this state under its lock and takes the queue's
 * lock second, so the queue must not call back into it. Before the start call, output is written
 * directly and no screen sequences are sent.
 */
#include "app/console_log.h"

#include "platform/console_keys.h"
#include "platform/error_text.h"
#include "platform/file_ops.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr std::size_t console_queue_limit = 4096;  // chunks waiting for a slow terminal
constexpr std::size_t held_lines_limit = 2000;     // standard lines kept while the alternate screen shows

std::string timestamp(bool with_date)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char buf[64];
    if (with_date)
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    else
        strftime(buf, sizeof buf, "%H:%M:%S", &local);
    char out[80];
    // Nanoseconds are cut, not rounded, to three padded digits: 7900000 ns gives ".007".
    snprintf(out, sizeof out, "%s.%03ld", buf, ts.tv_nsec / 1000000);
    return out;
}

const char* level_mark(int level)
{
    switch (level) {
    case klog_error: return "E";
    case klog_warning: return "W";
    case klog_detail: return "D";
    // Information and levels without a case of their own share this mark.
    default: return "I";
    }
}

bool write_all(int fd, const char* data, std::size_t size, const char* path = nullptr)
{
    return platform::write_all(fd, data, size, path) == 0;
}

// An array, not a pointer, so that sizeof gives its length; users subtract 1 for the terminating
// NUL.
const char leave_alt_screen[] = "\x1b[?1049l";

// Set while the terminal shows the alternate screen; read before a fatal signal, when
// the console lock may be held by a stalled writer.
std::atomic<bool> alt_screen_shown{false};

// Installed by start() as the screen restore hook and also used at destruction. It takes no lock
// and bypasses the queue, so a stalled writer thread cannot keep it waiting for a mutex.
void leave_alt_screen_now()
{
    // The exchange lets one caller alone send the sequence, even when this races with
    // set_active_std().
    if (alt_screen_shown.exchange(false))
        write_all(STDOUT_FILENO, leave_alt_screen, sizeof leave_alt_screen - 1);
}

// Bytes of the UTF-8 sequence starting at text[at] (its code point in cp), 0 when the
// bytes there are no valid sequence.
std::size_t utf8_sequence(const std::string& text, std::size_t at, std::uint32_t& cp)
{
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // checks below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    std::size_t length = 0;
    // Smallest code point that needs this length; a lower result means an overlong encoding.
    std::uint32_t least = 0;
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could start nothing but overlong
    // forms, so none of them may lead.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        cp = first & 0x1Fu;
        least = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        cp = first & 0x0Fu;
        least = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        cp = first & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop inside
    // the string.
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0u) != 0x80u)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(at + i) & 0x3Fu);
    }
    // Rejects overlong forms (E0 80 AF gives 0x2F, below 0x800), values past the Unicode range and
    // surrogates.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

// form must be a printf format that takes one unsigned value and yields at most 15 characters,
// since a longer result is cut.
void append_escape(std::string& out, const char* form, unsigned value)
{
    char buf[16];
    snprintf(buf, sizeof buf, form, value);
    out += buf;
}

// True when both descriptors are open on the same file (a terminal, a pipe).
bool same_open_file(int a, int b)
{
    // If either fstat fails the answer is false, so say_open_failure() then writes to both places
    // instead of staying silent on one.
    struct stat sa {}, sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Console output goes through one writer thread so that a stalled terminal never
// holds up the caller; when the queue is full the oldest chunk is dropped.
class console_writer {
public:
    ~console_writer() { stop(); }

    void start()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (thread_.joinable())
            return;
        // Cleared so that a writer that was stopped can be started again; otherwise the new thread
        // would end as soon as its queue was empty.
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
    }

    // Returns after the thread has written what is still queued, which can take as long as the
    // terminal does. Without a running thread it does nothing.
    void stop()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!thread_.joinable())
                return;
            stopping_ = true;
        }
        wake_.notify_all();
        // Joined outside the lock, because run() needs the lock to finish.
        thread_.join();
    }

    void push(std::string chunk)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Without a thread the chunk is written here, under the lock, so that chunks from
            // several callers do not mix.
            if (!thread_.joinable()) {
                write_all(STDOUT_FILENO, chunk.data(), chunk.size());
                return;
            }
            // The chunk being written has already left the queue, so it neither counts towards the
            // limit nor can be dropped.
            if (queue_.size() >= console_queue_limit)
                queue_.pop_front();
            queue_.push_back(std::move(chunk));
        }
        wake_.notify_one();
    }

    // Gives up silently when the time runs out. Without a writer thread the queue is empty and the
    // call returns at once.
    void flush(int timeout_ms)
    {
        std::unique_lock<std::mutex> guard(lock_);
        drained_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                          [this] { return queue_.empty() && !busy_; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            // The predicate covers both wake reasons and absorbs spurious wakeups and
            // notifications sent before the wait began.
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            // A stop request counts only once the queue is empty, so output queued before stop()
            // is still written.
            if (queue_.empty() && stopping_)
                break;
            std::string chunk = std::move(queue_.front());
            queue_.pop_front();
            // Marks the chunk that is out of the queue but not yet written; without it flush()
            // could return too early.
            busy_ = true;
            // The write runs unlocked so that push() does not wait for a slow terminal.
            guard.unlock();
            write_all(STDOUT_FILENO, chunk.data(), chunk.size());
            guard.lock();
            busy_ = false;
            if (queue_.empty())
                drained_.notify_all();
        }
        drained_.notify_all();
    }

    // Guards the queue, the thread handle and both flags below.
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::string> queue_;
    std::thread thread_;
    bool stopping_ = false;
    bool busy_ = false;
};

class console_log_state {
public:
    // Built on first use and destroyed at normal process exit, when the destructor drains the
    // writer and closes the file.
    static console_log_state& instance()
    {
        static console_log_state state;
        return state;
    }

    ~console_log_state()
    {
        if (alt_active_ && tty_)
            leave_alt_screen_now();
        writer_.stop();
        if (file_fd_ >= 0)
            ::close(file_fd_);
    }

    // Takes effect with the next log line, which opens the file in the new place. Null or empty
    // selects the executable's directory.
    void set_directory(const char* directory)
    {
        std::lock_guard<std::mutex> guard(lock_);
        directory_ = directory ? directory : "";
        if (file_fd_ >= 0) {
            ::close(file_fd_);
            file_fd_ = -1;
        }
        file_path_.clear();
        // A new path may report its own failure once.
        open_failure_said_ = false;
    }

    void start()
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Decides whether screen sequences are sent at all, so that output redirected to a file or
        // pipe stays plain text.
        tty_ = isatty(STDOUT_FILENO) == 1;
        platform::set_screen_restore(&leave_alt_screen_now);
        writer_.start();
    }

    void set_sink(log_sink_fn sink) { sink_.store(sink); }
    void set_debug() { debug_ = true; }

    void klog(const char* text, int level)
    {
        // Loaded once, so the check and the call see the same pointer. The sink runs without the
        // lock held and may therefore call log_add_std() itself.
        log_sink_fn sink = sink_.load();
        if (sink)
            sink(level, text);
        else
            standard_line(level, text);
    }

    void standard_line(int level, const char* text)
    {
        if (level == klog_detail && !debug_)
            return;
        // Null becomes an empty line. A line feed in the text is escaped too, so one record stays
        // one line.
        const std::string body = console_log::visible_text(text ? text : "");
        // One lock spans both outputs, so file and console receive the records in the same order.
        std::lock_guard<std::mutex> guard(lock_);
        write_file_line(level, body);
        console_line(level, body);
    }

private:
    // The caller must hold lock_. A held line keeps the time it was logged, not the time it is
    // finally shown.
    void console_line(int level, const std::string& body)
    {
        std::string line = timestamp(false) + " " + level_mark(level) + " " + body + "\n";
        if (alt_active_) {
            held_lines_.push_back(std::move(line));
            if (held_lines_.size() > held_lines_limit)
                held_lines_.pop_front();
            return;
        }
        writer_.push(std::move(line));
    }

public:
    void set_active_std()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!alt_active_)
            return;
        alt_active_ = false;
        std::string out;
        // The flag may already have been cleared by leave_alt_screen_now(), in which case the
        // sequence is not sent again.
        if (tty_ && alt_screen_shown.exchange(false))
            out = leave_alt_screen;
        // The held lines travel in the same chunk, behind the leave sequence, so they land on the
        // standard screen in order and ahead of later lines.
        for (auto& line : held_lines_)
            out += line;
        held_lines_.clear();
        writer_.push(std::move(out));
    }

    void set_active_alt()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (alt_active_)
            return;
        // Set without a terminal as well: log lines are then held although no frame is drawn.
        alt_active_ = true;
        if (tty_) {
            // Raised before the sequence is queued, so a restore from here on knows that it has a
            // screen to leave.
            alt_screen_shown = true;
            writer_.push("\x1b[?1049h\x1b[H\x1b[2J");
        }
    }

    // Begins a frame: alt_line() adds rows and alt_stop() shows them. Nothing reaches the terminal
    // in between, and without this call new rows would follow those of the frame before.
    void alt_start()
    {
        std::lock_guard<std::mutex> guard(lock_);
        frame_.clear();
    }

    void alt_line(const char* text)
    {
        std::lock_guard<std::mutex> guard(lock_);
        frame_.push_back(console_log::visible_text(text ? text : ""));
    }

    void alt_stop()
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Kept even when nothing is drawn, so last_alt_frame() works without a terminal.
        last_frame_ = frame_;
        if (!alt_active_ || !tty_)
            return;
        // The whole frame in one write: home, each line cleared to its end, the rest cleared.
        std::string out = "\x1b[H";
        for (auto& line : frame_) {
            out += line;
            out += "\x1b[K\r\n";
        }
        out += "\x1b[J";
        writer_.push(std::move(out));
    }

    std::string file_path()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return file_path_;
    }

    std::vector<std::string> last_frame()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return last_frame_;
    }

    // Leaves lock_ alone, so logging continues while the caller waits.
    void flush(int timeout_ms) { writer_.flush(timeout_ms); }

private:
    // Returns the result of open_append(); the caller judges success by file_fd_.
    int open_file()
    {
        std::string dir = directory_;
        if (dir.empty())
            dir = default_directory();
        // The closing slash also makes make_directories() create the last component.
        if (!dir.empty() && dir.back() != '/')
            dir += '/';
        // Stored before the attempt, because the failure message names this path.
        file_path_ = dir + "manager.log";
        make_directories(dir);
        return platform::open_append(file_path_.c_str(), 0644, file_fd_);
    }

    // Without its log the manager would run on unheard: said once per log path, on
    // standard error (unless that is the console's terminal) and on the console.
    void say_open_failure(int err)
    {
        if (open_failure_said_)
            return;
        open_failure_said_ = true;
        const std::string text =
            console_log::visible_text("Не удалось открыть лог-файл " + file_path_ + ". Код ошибки: " +
                                      std::to_string(err) + ", описание ошибки: " +
                                      platform::error_text(err).toStdString());
        // Avoids showing the message twice on one terminal; a standard error that leads elsewhere
        // still gets its own copy.
        const bool stderr_is_console = isatty(STDERR_FILENO) == 1 &&
                                       same_open_file(STDERR_FILENO, STDOUT_FILENO);
        if (!stderr_is_console) {
            const std::string line = text + "\n";
            write_all(STDERR_FILENO, line.data(), line.size());
        }
        // Goes straight to the console part: lock_ is already held here, and standard_line() would
        // lock it again and try the file once more.
        console_line(klog_error, text);
    }

    // The configured log directory need not exist yet.
    static void make_directories(const std::string& dir)
    {
        // Creates each prefix that ends before a slash: "/a/b/" makes "/a", then "/a/b". The
        // search starts at 1 to skip the root. Results are ignored because existing directories
        // fail too; a real problem shows when the file is opened.
        for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
            ::mkdir(dir.substr(0, at).c_str(), 0755);
    }

    static std::string default_directory()
    {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return "./";
        // readlink() adds no terminating NUL, so the length it returned bounds the string.
        std::string exe(buf, static_cast<std::size_t>(n));
        // Keeps the final slash: "/opt/x/prog" gives "/opt/x/".
        return exe.substr(0, exe.rfind('/') + 1);
    }

    // The caller must hold lock_. The file is opened by the first line that needs it.
    void write_file_line(int level, const std::string& body)
    {
        if (file_fd_ < 0) {
            const int err = open_file();  // also again after a failed open: the directory may appear
            if (file_fd_ < 0) {
                // EIO stands in when the open left no descriptor but gave no error code.
                say_open_failure(err ? err : EIO);
                return;
            }
        }
        std::string line = timestamp(true) + " " + level_mark(level) + " " + body + "\n";
        write_all(file_fd_, line.data(), line.size(), file_path_.c_str());
    }

    // Guards the plain fields below; sink_ and debug_ are atomic because they are read without it.
    std::mutex lock_;
    std::atomic<log_sink_fn> sink_{nullptr};
    std::atomic<bool> debug_{false};
    bool tty_ = false;
    // The chosen mode, as opposed to alt_screen_shown, which tells whether a terminal has to be
    // switched back.
    bool alt_active_ = false;
    std::string directory_;
    std::string file_path_;
    int file_fd_ = -1;
    bool open_failure_said_ = false;
    std::deque<std::string> held_lines_;
    std::vector<std::string> frame_;
    std::vector<std::string> last_frame_;
    console_writer writer_;
};

}  // namespace

void log_file_set_path(const char* directory) { console_log_state::instance().set_directory(directory); }
void vortena_start_console() { console_log_state::instance().start(); }
// Both setters fill the same slot, so the later call replaces the earlier sink; null restores the
// standard output.
void vortena_set_klog_std_event(log_sink_fn sink) { console_log_state::instance().set_sink(sink); }
void vortena_set_klog_std_event_utf8(log_sink_fn sink) { console_log_state::instance().set_sink(sink); }
void vortena_set_debug() { console_log_state::instance().set_debug(); }
void log_add_std(int level, const char* text) { console_log_state::instance().standard_line(level, text); }
void log_add_std_utf8(int level, const char* text) { console_log_state::instance().standard_line(level, text); }
// Text comes first here, while sinks and log_add_std() take the level first.
void klog_utf8(const char* text, int level) { console_log_state::instance().klog(text, level); }
void con_set_active_std() { console_log_state::instance().set_active_std(); }
void con_set_active_alt_std() { console_log_state::instance().set_active_alt(); }
void con_alt_start() { console_log_state::instance().alt_start(); }
void con_out_alt_ln_utf8(const char* text) { console_log_state::instance().alt_line(text); }
void con_alt_stop() { console_log_state::instance().alt_stop(); }

int con_width()
{
    winsize ws{};
    // Some terminals report zero columns; that and a failed query, as with a pipe, fall back to
    // 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

namespace console_log {

// Works through the text by whole characters. The result holds nothing that would be escaped
// again, so a second pass changes nothing.
std::string visible_text(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
            out += static_cast<char>(c);
            ++at;
            continue;
        }
        if (c < 0x80) {
            append_escape(out, "\\x%02x", c);
            ++at;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t length = utf8_sequence(text, at, cp);
        // Escapes this one byte and resumes at the next, so a broken sequence does not swallow the
        // readable text after it.
        if (length == 0) {
            append_escape(out, "\\x%02x", c);
            ++at;
        } else if (cp <= 0x9F) {
            append_escape(out, "\\u%04x", cp);
            at += length;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

std::string log_file_path() { return console_log_state::instance().file_path(); }
std::vector<std::string> last_alt_frame() { return console_log_state::instance().last_frame(); }
void flush(int timeout_ms) { console_log_state::instance().flush(timeout_ms); }

}  // namespace console_log
