#pragma once
// The operating system's text for an errno value, as users see it in messages:
// "No such file or directory (os error 2)".
#include <string>

namespace quellon {

std::string os_error_text(int err);

}  // namespace quellon
