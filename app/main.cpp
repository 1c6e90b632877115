/*
 * Starts the console application and maps the ways it can end to exit codes. main blocks the
 * control signals, then run reads the arguments, sets the locale, builds the manager, starts it
 * and waits in the Qt event loop until a stop ends the loop. Help or an incomplete option gives 0,
 * a failed construction 1, a refused start 101 and an escaped exception -1.
 */
#include "app/manager.h"
#include "platform/clock.h"
#include "platform/control_signals.h"
#include "platform/process_memory.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTextCodec>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void print_utf8(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_help(const char* program)
{
    const std::string items[] = {
        "\nДанное приложение предназначено для управления системой конвейерной обработки информации",
        "\nИспользование",
        std::string("\n\t") + program
            + " [-h|--help|-c <имя_файла>.xml|--config <имя_файла>.xml|-g|--use-gnome-terminal]",
        "\nОписание параметров командной строки",
        "\t-h|--help - вывод данного экрана помощи",
        "\t-c <имя_файла>.xml|--config <имя_файла>.xml - альтернативный файл конфигурации. "
        "По-умолчанию - ./manager_cfg.xml",
        "\t-g|--use-gnome-terminal - запускать обработчики в отдельных виртуальных терминалах "
        "(только для Linux-версии).\n\t\t\tПо-умолчанию обработчики запускаются в терминале менеджера",
        "\tПравила сортировки сеансов должны быть в файле ./manager_rules.xml",
        "\tПравила создания подкаталогов в выходных каталогах должны быть в файле "
        "./manager_rules_subdir.xml",
    };
    std::string text;
    for (const std::string& item : items)
        text += item + "\n";
    print_utf8(text);
}

// The "rus" locale where the system has it, else C.UTF-8; numbers stay in the C form.
void set_locale()
{
    if (!std::setlocale(LC_ALL, "rus") && !std::setlocale(LC_ALL, "ru_RU.UTF-8"))
        std::setlocale(LC_ALL, "C.UTF-8");
    // Must follow the LC_ALL calls, which would otherwise bring in a decimal comma: 0.5 has to
    // print and parse as "0.5", not "0,5".
    std::setlocale(LC_NUMERIC, "C");
    QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
    // From here on toLocal8Bit and fromLocal8Bit use UTF-8 whichever of the locales was found.
    QTextCodec::setCodecForLocale(utf8);
}

enum class parse_result { run, done };

// Changes config_path only for -c or --config, so the caller's default survives otherwise.
// Arguments it does not know are passed over, and with several -c options the last one wins.
parse_result parse_arguments(int argc, char** argv, QString& config_path)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            print_help(argv[0]);
            return parse_result::done;
        }
        if (std::strcmp(arg, "-c") == 0 || std::strcmp(arg, "--config") == 0) {
            if (i + 1 >= argc) {
                print_utf8("Параметру [-c|--config] требуется аргумент <имя_файла>.xml\n");
                return parse_result::done;
            }
            // Takes the next argument as the file name whatever it looks like and steps over it,
            // so the loop does not read it as an option.
            config_path = QString::fromLocal8Bit(argv[++i]);
        }
    }
    return parse_result::run;
}

int run(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(QCoreApplication::translate("main", "Менеджер"));
    // The default lies beside the executable, so it does not depend on the working directory.
    QString config_path = QCoreApplication::applicationDirPath() + QStringLiteral("/manager_cfg.xml");
    if (parse_arguments(argc, argv, config_path) == parse_result::done)
        return 0;
    set_locale();
    platform::allow_memory_readers();

    // Until the pipeline is built a control event ends the process at once; from then
    // on it stops the start, and once the handler is set it runs the stop.
    platform::control_signals control;
    try {
        manager_instance = std::make_shared<manager>(config_path, &control);
    } catch (const manager::construction_failed&) {
        return 1;
    }
    QCoreApplication::processEvents();

    int code = 101;
    if (manager_instance->start()) {
        control.set_handler([] { manager_instance->stop(); },
                            [&app] {
                                // Queued, so that exit runs in the thread of app, whichever thread
                                // calls this handler.
                                QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(1); },
                                                          Qt::QueuedConnection);
                            });
        code = QCoreApplication::exec();
        control.join_stop();
        // Does the whole stop when the loop ended without a control event; after one it finds the
        // work done and returns at once.
        manager_instance->stop();
    } else {
        platform::sleep_ms(1000);
        manager_instance->stop();
    }
    // The destructor of manager still calls control, so the instance is released while control
    // exists.
    manager_instance.reset();
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread starts, so that only the control thread takes these signals.
    platform::block_control_signals();
    try {
        return run(argc, argv);
    } catch (...) {
        manager_instance.reset();
        return -1;
    }
}
