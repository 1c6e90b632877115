#pragma once
// The console and log module: the standard console with its log lines, the alternate
// console that shows one frame at a time, and the log file. Texts are UTF-8.
#include <string>
#include <vector>

using log_sink_fn = void (*)(int level, const char* text);

// Library levels.
constexpr int klog_info = 0;
constexpr int klog_error = 1;
constexpr int klog_warning = 2;
constexpr int klog_detail = 8;

void log_file_set_path(const char* directory);
void vortena_start_console();
void vortena_set_klog_std_event(log_sink_fn sink);
void vortena_set_klog_std_event_utf8(log_sink_fn sink);
void vortena_set_debug();

// The standard sinks: console and log file.
void log_add_std(int level, const char* text);
void log_add_std_utf8(int level, const char* text);

void klog_utf8(const char* text, int level);

void con_set_active_std();
void con_set_active_alt_std();
void con_alt_start();
int con_width();
void con_out_alt_ln_utf8(const char* text);
void con_alt_stop();

namespace console_log {

// The text as every console and log line shows it: control characters other than tab
// become visible escapes ("\x1b" for C0 controls and DEL, "\u009b" for C1 controls), and
// so does every byte that is no part of a valid UTF-8 sequence.
std::string visible_text(const std::string& text);

// The log file in use, empty before the first line.
std::string log_file_path();
// The lines of the last finished alternate frame.
std::vector<std::string> last_alt_frame();
// Waits until queued console output is written (at most the given time).
void flush(int timeout_ms);

}  // namespace console_log
