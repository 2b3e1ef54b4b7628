#pragma once
// Published checksums of release files: a side file named like the release plus ".sha256" in the same listing
// directory, holding the `sha256sum` line of the release ("<64 hex digits>  <name>") or the bare digest.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http/client.h"
#include "releases/catalogue.h"

namespace kolvia::releases {

// True when the listing holds the release's side file (not as a directory).
bool listsChecksumOf(const std::vector<entry>& listing, std::string_view releaseName);

// A side file is one line for one file; anything longer is not one, and is not read on.
inline constexpr std::size_t maxChecksumFileBytes = 4096;

// "<releaseName>.sha256"
std::string checksumFileName(std::string_view releaseName);

// The digest, in lower case, that a side file publishes for releaseName. A line is 64 hexadecimal digits, alone or
// followed by blanks, an optional '*' (binary mode) and a file name whose last path element is releaseName;
// blank lines and white space around lines are ignored. A bare digest must be the only line; among several
// `sha256sum` lines the one naming the release counts.
// Errors: "empty", "not a SHA-256 checksum line: %q", "a bare digest among %d lines", "no checksum for %q",
// "two different checksums for %q".
Result<std::string> parseChecksumFile(std::string_view text, std::string_view releaseName);

// Fetches the side file at url (at most maxChecksumFileBytes) and parses it for releaseName.
// Errors: the client's error unchanged, "HTTP <status text>", "larger than 4096 bytes", parseChecksumFile's.
Result<std::string> fetchChecksum(const Context& ctx, const http::Client& client, const std::string& url,
                                  std::string_view releaseName);

// "release %s failed its checksum: expected %s, got %s"
Error checksumMismatch(std::string_view releaseName, std::string_view expected, std::string_view got);

}  // namespace kolvia::releases
