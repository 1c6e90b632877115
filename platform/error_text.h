#pragma once
#include <QString>

namespace platform {

// The system's text for an errno value.
QString error_text(int code);

}  // namespace platform
