#include "platform/error_text.h"

#include <cstring>

namespace platform {

QString error_text(int code)
{
    char buf[256] = {0};
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return QString::fromUtf8(text ? text : buf);
}

}  // namespace platform
