#pragma once
// The standard streams as a terminal or console program meets them.

#include <ctime>
#include <string_view>

namespace kolvia {

enum class StandardStream { Input, Output, Error };

// Whether the stream is a terminal (Linux) or a console (Windows), rather than a file or a pipe.
bool isTerminal(StandardStream stream);

// Writes text, UTF-8, to standard error as one piece; a Windows console shows it as UTF-8 whatever its code page.
void writeStandardError(std::string_view text);

// Prepares the standard streams of a command-line program: on Windows the console takes UTF-8, output passes
// byte for byte (no "\r\n" for "\n"), and escape sequences move the cursor. Returns whether standard error can
// show a live progress bar: it is a terminal, or a console with virtual-terminal sequences on.
bool prepareConsole();

// now as the local calendar time.
std::tm localTime(std::time_t now);

}  // namespace kolvia
