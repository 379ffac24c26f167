// Opening the desktop's web browser on the program's page.
#pragma once

#include <string>
#include <vector>

#include "orvale_app/app_error.h"

namespace orvale {

// The command lines to try for `url`: each entry of BROWSER (entries separated by ":", words by
// blanks, "%s" replaced by the address, else the address appended); xdg-open when BROWSER names none.
std::vector<std::vector<std::string>> browser_commands(const char* browser_env, const std::string& url);

// Starts the browser without a shell (the address is one argument, never parsed by a shell)
// and waits for the launcher to finish; the first command that starts and succeeds wins.
AppResult<void> open_browser(const std::string& url);

// Prints "Opening browser at <url>", opens it and logs the outcome; nothing else depends on it.
void open_browser_thread_body(std::string url);

}  // namespace orvale
