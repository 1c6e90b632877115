/*
 * Parses the command line and runs the module: bad options print the error with the usage text and
 * return 1, help returns 0, otherwise run() decides.
 */
#include "tools/test_handler/handler_options.h"
#include "tools/test_handler/test_module.h"

#include <cstdio>

int main(int argc, char** argv) {
    handler_options options;
    std::string error;
    if (!parse_handler_options(argc, argv, options, error)) {
        std::fprintf(stderr, "test_handler: %s\n\n%s", error.c_str(), handler_usage());
        return 1;
    }
    if (options.help) {
        std::fputs(handler_usage(), stdout);
        return 0;
    }
    test_module module(options);
    return module.run();
}
