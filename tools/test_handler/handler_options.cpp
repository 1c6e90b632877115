/*
 * Turns the command line into a handler_options structure, working from left to right and stopping
 * at the first argument it cannot accept. Arguments that start with a slash are connection
 * arguments; the rest must start with two dashes and carry a value unless is_flag knows them.
 * Values pass through to_int or split before they are stored. Each argument is judged on its own:
 * nothing here compares one option with another, and help merely sets a field for the caller to
 * act on.
 */
#include "tools/test_handler/handler_options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace {

// Accepts a decimal number within lo and hi, both included. The whole string must be used up, so
// "12x" fails at the x, and "-1" fails where lo is 0. v is overwritten even when the result is
// false, so callers must not use it then.
bool to_int(const std::string& s, long long lo, long long hi, long long& v) {
    if (s.empty()) return false;
    // strtoll reports overflow only through errno and never resets it, so a stale value would make
    // a good number fail.
    errno = 0;
    char* end = nullptr;
    v = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' && v >= lo && v <= hi;
}

// Keeps empty parts and always returns at least one: "a,,b" gives "a", "" and "b", and an empty
// string gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// Options that take no value.
bool is_flag(const std::string& name) {
    // An option without a value must be listed here as well as in the parser below; otherwise it
    // would swallow the next argument as its value.
    static const char* const flags[] = {"help", "no-connect", "no-keepalive", "hello-big-endian",
                                        "rc-cycle", "ignore-close", "ignore-sigterm",
                                        "announce-exit", "touch-fsi"};
    for (const char* f : flags)
        if (name == f) return true;
    return false;
}

}  // namespace

// On false, error holds the reason and o keeps whatever the earlier arguments had set. Repeating a
// single-valued option overwrites the earlier value, while the repeatable ones append to their
// lists.
bool parse_handler_options(int argc, char** argv, handler_options& o, std::string& error) {
    // Upper limit for manager_pid and for the counts and times below. Because manager_pid is cast
    // to int, the limit keeps the cast from changing the value.
    const long long int_max = std::numeric_limits<int>::max();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        long long v = 0;
        // A lone slash is too short to name anything and falls through to the unexpected argument
        // error.
        if (arg.size() > 1 && arg[0] == '/') {
            // Connection arguments: /name=value
            const auto eq = arg.find('=');
            // The name lies between the slash and the first equals sign. In "/connectioncount=3"
            // the sign is at index 16, so 15 characters are taken from index 1 and the value is
            // "3". Without a sign the rest is the name and the value is empty, which the numeric
            // arguments refuse.
            const std::string name = arg.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
            const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
            if (name == "connectioncount") {
                // The comma expression assigns the message first and then returns false; the same
                // form is used for the other early exits.
                if (!to_int(value, 0, 64, v)) return error = "bad " + arg, false;
                o.connection_count = static_cast<int>(v);
            } else if (name == "connectionaddress") {
                o.connection_address = value;
                o.has_connection_address = true;
            } else if (name == "keepalivetime") {
                // The limit is the largest 32-bit unsigned value, so the cast to uint32_t loses
                // nothing.
                if (!to_int(value, 0, 0xffffffffLL, v)) return error = "bad " + arg, false;
                o.keepalive_time_s = static_cast<std::uint32_t>(v);
            } else if (name == "manager_pid") {
                if (!to_int(value, 0, int_max, v)) return error = "bad " + arg, false;
                o.manager_pid = static_cast<int>(v);
            } else if (name == "workdir") {
                o.workdir = value;
            } else {
                return error = "unknown connection argument " + arg, false;
            }
            continue;
        }
        // Tests for the prefix at position 0 only, so single-dash options and bare words are
        // refused.
        if (arg.rfind("--", 0) != 0) return error = "unexpected argument " + arg, false;
        std::string name = arg.substr(2);
        std::string value;
        // Only the first equals sign separates name and value, so "--fsi-replace=a=b" gives the
        // name fsi-replace and the value "a=b".
        const auto eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (!is_flag(name)) {
            // At the end of the line an unknown name and a known one lacking its value look alike,
            // hence the double wording.
            if (i + 1 >= argc) return error = "unknown option or missing value: --" + name, false;
            // Takes the next argument whatever it looks like, even if it starts with dashes, and
            // moves i on so that the loop does not parse it again. Negative numbers can therefore
            // be given as "--rc -5".
            value = argv[++i];
        }
        // Checks the range and only then casts to the type of the field, so on failure the field
        // keeps its value. The limits at each call must fit that type, since the cast itself
        // checks nothing.
        auto number = [&](long long lo, long long hi, auto& field) {
            if (!to_int(value, lo, hi, v)) {
                error = "bad value for --" + name + ": " + value;
                return false;
            }
            field = static_cast<std::remove_reference_t<decltype(field)>>(v);
            return true;
        };
        // The branches record failure in ok instead of returning, and the single test after the
        // chain ends parsing. A branch that clears ok must also set error.
        bool ok = true;
        if (name == "help") o.help = true;
        else if (name == "write-port") ok = number(1, 65535, o.write_port);
        else if (name == "read-port") ok = number(1, 65535, o.read_port);
        else if (name == "connections") ok = number(1, 64, o.connections);
        else if (name == "hello") { o.hello = value; o.has_hello = true; }
        else if (name == "hello-big-endian") o.hello_big_endian = true;
        else if (name == "connect-delay") ok = number(0, int_max, o.connect_delay_ms);
        else if (name == "connect-timeout") ok = number(0, int_max, o.connect_timeout_ms);
        else if (name == "no-connect") o.no_connect = true;
        else if (name == "no-keepalive") o.no_keepalive = true;
        else if (name == "keepalive-ms") ok = number(1, int_max, o.keepalive_ms);
        else if (name == "rc") ok = number(-0x8000, 0xffff, o.rc);
        else if (name == "rc-seq") {
            // A second --rc-seq replaces the first instead of extending it.
            o.rc_seq.clear();
            for (const std::string& p : split(value, ',')) {
                // Each part has the same range as --rc. An empty part, as in "1,,2" or after a
                // trailing comma, is not a number and fails the whole option.
                if (!to_int(p, -0x8000, 0xffff, v)) {
                    error = "bad value for --rc-seq: " + value;
                    ok = false;
                    break;
                }
                o.rc_seq.push_back(static_cast<std::int32_t>(v));
            }
        }
        else if (name == "rc-cycle") o.rc_cycle = true;
        else if (name == "delay") ok = number(0, int_max, o.delay_ms);
        else if (name == "reverse") ok = number(0, 100000, o.reverse);
        else if (name == "hold") ok = number(1, int_max, o.hold);
        else if (name == "hold-marker") o.hold_marker = value;
        else if (name == "ignore-close") o.ignore_close = true;
        else if (name == "ignore-sigterm") o.ignore_sigterm = true;
        else if (name == "close-exit-code") ok = number(0, 255, o.close_exit_code);
        else if (name == "exit-after") ok = number(1, int_max, o.exit_after);
        else if (name == "exit-after-ms") ok = number(1, int_max, o.exit_after_ms);
        else if (name == "exit-code") ok = number(0, 255, o.exit_code);
        else if (name == "announce-exit") o.announce_exit = true;
        else if (name == "fork-child") ok = number(0, int_max, o.fork_child_ms);
        else if (name == "log") {
            // Splits at the first colon, so the text may contain more of them: "2:disk: full"
            // gives level 2 and the text "disk: full". The text may be empty, the level may not.
            const auto colon = value.find(':');
            if (colon == std::string::npos || !to_int(value.substr(0, colon), 0, 0xffffffffLL, v)) {
                error = "bad value for --log (LEVEL:TEXT): " + value;
                ok = false;
            } else {
                o.logs.emplace_back(static_cast<std::uint32_t>(v), value.substr(colon + 1));
            }
        }
        else if (name == "status") { o.status = value; o.has_status = true; }
        else if (name == "new-file") o.new_files.push_back(value);
        else if (name == "new-memory") o.new_memory.push_back(split(value, ','));
        else if (name == "new-rc") ok = number(0, 0xffff, o.new_rc);
        else if (name == "memory-return") {
            // Any other word is an error, and the setting then stays as it was. If both are given
            // in turn, the last one wins.
            if (value == "copy") o.memory_copy = true;
            else if (value == "keep") o.memory_copy = false;
            else { error = "bad value for --memory-return: " + value; ok = false; }
        }
        else if (name == "touch-fsi") o.touch_fsi = true;
        else if (name == "fsi-replace") {
            // Splits at the first equals sign: "a=b=c" replaces "a" with "b=c". OLD cannot contain
            // an equals sign and must not be empty, while an empty NEW is allowed and stands for
            // deleting OLD. Pairs are kept in command-line order.
            const auto sep = value.find('=');
            if (sep == std::string::npos || sep == 0) {
                error = "bad value for --fsi-replace (OLD=NEW)";
                ok = false;
            } else {
                o.fsi_replace.emplace_back(value.substr(0, sep), value.substr(sep + 1));
            }
        }
        else if (name == "journal") o.journal = value;
        else if (name == "dump-dir") o.dump_dir = value;
        else { error = "unknown option --" + name; ok = false; }
        // Stops at the first bad option, so error describes that one and later arguments are not
        // looked at.
        if (!ok) return false;
    }
    return true;
}

// Returns one string literal, joined from the adjacent pieces, so the pointer stays valid for the
// whole run and must not be freed. Nothing generates the text from the parser: a new option, a
// changed range or a changed default has to be entered here by hand too.
const char* handler_usage() {
    return
        "Usage: test_handler [options] /connectioncount=N /connectionaddress=HEX\n"
        "                    /keepalivetime=S /manager_pid=PID [/workdir=DIR]\n"
        "\n"
        "A handler module for tests: connects to the manager, sends its hello on every\n"
        "connection, sends keep-alives, answers file and memory sessions with a return\n"
        "code, hands over sessions of its own and confirms the close command.\n"
        "Options take their value as --name=value or --name value.\n"
        "\n"
        "Connections:\n"
        "  --connections=N        connections of each kind (default /connectioncount, at least 1)\n"
        "  --connect-delay=MS     wait before connecting\n"
        "  --connect-timeout=MS   give up connecting after MS (default 30000; exit code 3)\n"
        "  --no-connect           never connect; stay until killed or --exit-after-ms\n"
        "  --hello=TEXT           send TEXT as the hello instead of /connectionaddress\n"
        "  --hello-big-endian     send the hello length big-endian\n"
        "  --no-keepalive         never send keep-alives\n"
        "  --keepalive-ms=MS      keep-alive period (default a third of /keepalivetime, at\n"
        "                         least 100 ms; none when /keepalivetime is 0)\n"
        "\n"
        "Answers:\n"
        "  --rc=N                 return code for every session (default 0)\n"
        "  --rc-seq=A,B,...       return codes of the first sessions in order, then --rc\n"
        "  --rc-cycle             repeat --rc-seq for ever\n"
        "  --delay=MS             wait MS before answering each session\n"
        "  --reverse=N            hold sessions until N are held, then answer newest first\n"
        "  --hold=N               never answer the N-th session received (1: the first)\n"
        "  --hold-marker=FILE     hold only if FILE did not exist yet (it is made), so of\n"
        "                         several processes with these options only one holds\n"
        "  --memory-return=MODE   keep: answer memory sessions leaving the manager's buffers\n"
        "                         (default); copy: hand back copies held in this process\n"
        "  --touch-fsi            set a file session's FSI modification time before answering\n"
        "  --fsi-replace=OLD=NEW  replace OLD with NEW in a file session's FSI before\n"
        "                         answering (repeatable; written through a temporary file)\n"
        "\n"
        "Sessions and texts of its own, sent once after connecting:\n"
        "  --log=LEVEL:TEXT       a log message (repeatable)\n"
        "  --status=TEXT          a status text\n"
        "  --new-file=PATH        a new file session with this FSI path (repeatable)\n"
        "  --new-memory=FSI[,DOC...]  a new memory session: FSI text and document contents\n"
        "                         from these files, held in this process (repeatable)\n"
        "  --new-rc=N             return code of new sessions (default 0)\n"
        "\n"
        "Ending:\n"
        "  --ignore-close         neither answer cmd_close nor end on it, nor when the\n"
        "                         manager closes the connections\n"
        "  --ignore-sigterm       ignore SIGTERM (a forked child inherits it)\n"
        "  --close-exit-code=C    exit code after confirming cmd_close (default 0)\n"
        "  --exit-after=N         end after answering N sessions\n"
        "  --exit-after-ms=MS     end MS after the start\n"
        "  --exit-code=C          exit code of those two ends (default 0)\n"
        "  --announce-exit        send msg_closing before those two ends\n"
        "  --fork-child=MS        fork a child at start that lingers MS ms (0: until killed)\n"
        "\n"
        "Records:\n"
        "  --journal=FILE         append one line per event (start, child, connected, file,\n"
        "                         memory, free, answer, hold, new_file, new_memory, close,\n"
        "                         exit)\n"
        "  --dump-dir=DIR         write the FSI and documents of memory sessions read from\n"
        "                         the manager to DIR/<n>_fsi and DIR/<n>_doc<i>\n"
        "  --help                 this text\n"
        "\n"
        "Exit codes: 0 (or the chosen code) after close or a chosen end, 1 bad command\n"
        "line, 2 the manager closed the connections, 3 no connection.\n";
}
