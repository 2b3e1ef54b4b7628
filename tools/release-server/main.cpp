// kolvia-release-server: a release server on loopback for manual labs and end-to-end tests.
//
//   kolvia-release-server [--listen 127.0.0.1:8443] [--name HOST]... [--ca-out FILE]
//       [--dir /Kolvia/Lumox/=LOCALDIR] [--file /Kolvia/Halvo/NAME=LOCALFILE]
//       [--generate /Kolvia/Halvo/NAME=SIZE] [--data /Kolvia/Halvo/NAME=TEXT]
//       [--fault URLPATH=MODE]... [--checksums] [--checksum URLPATH=MODE]...
//
// SIZE takes K, M or G (binary). MODE for a file: not-found, short-body, no-length, stall, slow:MS,
// listed-size:N, no-size; for a directory (URLPATH ending in a slash): not-found, not-array, slow:MS.
// --checksums lists a correct "NAME.sha256" side file after every file; --checksum gives one file a side file
// of MODE: correct, wrong, garbage, not-found or huge.
// Prints "host <host:port>" and "ca-file <path>", then serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "release_server.h"

namespace rs = kolvia::releaseserver;

namespace {

// One URLPATH=VALUE argument: the URL directory up to and including the last '/', the name after
// it, and the text after the first '='.
struct PathArgument {
    std::string dir;
    std::string name;
    std::string value;
};

// Every parse error and --help end here with exit status 2, so callers need no error path after
// it.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "kolvia-release-server: " << why << "\n"
              << "usage: kolvia-release-server [--listen ADDR:PORT] [--name HOST]... [--ca-out FILE]\n"
                 "       [--dir URLDIR=LOCALDIR]...\n"
                 "       [--file URLPATH=LOCALFILE]... [--generate URLPATH=SIZE]... [--data URLPATH=TEXT]...\n"
                 "       [--fault URLPATH=MODE]... [--checksums] [--checksum URLPATH=MODE]...\n";
    std::exit(2);
}

// "/Kolvia/Halvo/name=value" -> {"/Kolvia/Halvo/", "name", "value"}
PathArgument parsePathArgument(const std::string& arg) {
    const std::size_t eq = arg.find('=');
    // The first '=' splits path from value, so a value may contain '=' (--data /a/b=x=y stores
    // "x=y") but a path may not.
    if (eq == std::string::npos || arg.empty() || arg[0] != '/') usage("expected URLPATH=VALUE, got " + arg);
    const std::string path = arg.substr(0, eq);
    const std::size_t slash = path.rfind('/');
    // arg starts with '/', so rfind always finds a slash: "/K/H/n=v" gives {"/K/H/", "n", "v"},
    // and "/K/H/=v" gives an empty name, which --fault reads as the listing.
    return PathArgument{path.substr(0, slash + 1), path.substr(slash + 1), arg.substr(eq + 1)};
}

// Units are binary shifts: "3M" gives 3 << 20 = 3145728; any suffix other than none, K, M or G is
// refused, lower case included.
std::int64_t parseSize(const std::string& text) {
    std::size_t used = 0;
    std::int64_t n = 0;
    try {
        n = std::stoll(text, &used);
    } catch (const std::exception&) {
        usage("bad size " + text);
    }
    const std::string unit = text.substr(used);
    if (unit.empty()) return n;
    if (unit == "K") return n << 10;
    if (unit == "M") return n << 20;
    if (unit == "G") return n << 30;
    usage("bad size " + text);
}

// dirs[argument.dir] creates the directory when no file named it, so a listing fault works on an
// otherwise empty directory.
void applyFault(std::map<std::string, rs::Directory>& dirs, const PathArgument& argument) {
    rs::Directory& dir = dirs[argument.dir];
    const std::string& mode = argument.value;
    if (argument.name.empty()) {
        if (mode == "not-found")
            dir.fault = rs::ListingFault::NotFound;
        else if (mode == "not-array")
            dir.fault = rs::ListingFault::NotArray;
        else if (mode.starts_with("slow:"))
            dir.delay = std::chrono::milliseconds(std::stoll(mode.substr(5)));
        else
            usage("unknown directory fault " + mode);
        return;
    }
    for (rs::File& file : dir.files) {
        if (file.name != argument.name) continue;
        // The first entry of that name takes the mode, directory entries included. listed-size:N
        // takes the same K, M, G units as --generate; the 5 and 12 in the substr calls skip the
        // "slow:" and "listed-size:" prefixes.
        if (mode == "not-found")
            file.fault = rs::FileFault::NotFound;
        else if (mode == "short-body")
            file.fault = rs::FileFault::ShortBody;
        else if (mode == "no-length")
            file.fault = rs::FileFault::NoLength;
        else if (mode == "stall")
            file.fault = rs::FileFault::Stall;
        else if (mode == "no-size")
            file.omitSize = true;
        else if (mode.starts_with("slow:"))
            file.delay = std::chrono::milliseconds(std::stoll(mode.substr(5)));
        else if (mode.starts_with("listed-size:"))
            file.listedSize = parseSize(mode.substr(12));
        else
            usage("unknown file fault " + mode);
        return;
    }
    usage("fault for a file not served: " + argument.dir + argument.name);
}

rs::Checksum parseChecksum(const std::string& mode) {
    if (mode == "correct") return rs::Checksum::Correct;
    if (mode == "wrong") return rs::Checksum::Wrong;
    if (mode == "garbage") return rs::Checksum::Garbage;
    if (mode == "not-found") return rs::Checksum::NotFound;
    if (mode == "huge") return rs::Checksum::Huge;
    usage("unknown checksum mode " + mode);
}

// Only non-directory entries take a side file; this runs after --checksums, so a single --checksum
// mode replaces the blanket Correct for its file.
void applyChecksum(std::map<std::string, rs::Directory>& dirs, const PathArgument& argument) {
    for (rs::File& file : dirs[argument.dir].files) {
        if (file.name != argument.name || file.isDir) continue;
        file.checksum = parseChecksum(argument.value);
        return;
    }
    usage("checksum for a file not served: " + argument.dir + argument.name);
}

// Lists LOCALDIR once, at start-up and without descending: regular files are served from their
// path, subdirectories become entries that serve nothing, and other kinds are skipped.
void addDirectory(std::map<std::string, rs::Directory>& dirs, const std::string& urlDir, const std::string& local) {
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(local, ec)) {
        rs::File file{.name = item.path().filename().string()};
        if (item.is_directory())
            file.isDir = true;
        else if (item.is_regular_file())
            file.path = item.path().string();
        else
            continue;
        dirs[urlDir].files.push_back(std::move(file));
    }
    // When the iterator cannot be built it equals the end and sets ec, so the loop body never runs
    // and the error is reported here.
    if (ec) usage("cannot list " + local + ": " + ec.message());
    dirs[urlDir];  // an empty directory still lists
}

}  // namespace

// Faults and checksums are collected during parsing and applied only afterwards, so a --fault may
// come before the --file it names.
int main(int argc, char** argv) {
    rs::Options options;
    std::string caOut;
    std::map<std::string, rs::Directory> dirs;
    std::vector<PathArgument> faults;
    std::vector<PathArgument> checksums;
    bool checksumEveryFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") usage("help");
        if (flag == "--checksums") {
            checksumEveryFile = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--listen") {
            // The port follows the last colon; the address is passed on as given and refused later
            // by ReleaseServer unless it starts with "127.".
            const std::size_t colon = value.rfind(':');
            if (colon == std::string::npos) usage("expected ADDR:PORT, got " + value);
            options.address = value.substr(0, colon);
            options.port = std::stoi(value.substr(colon + 1));
        } else if (flag == "--name") {
            options.names.push_back(value);
        } else if (flag == "--ca-out") {
            caOut = value;
        } else if (flag == "--dir") {
            const std::size_t eq = value.find('=');
            // The URL directory must start and end with '/', e.g. "/Kolvia/Lumox/=./out"; since
            // value[0] is '/', eq is at least 1 and value[eq - 1] stays in range.
            if (eq == std::string::npos || !value.starts_with('/') || value[eq - 1] != '/') {
                usage("expected URLDIR/=LOCALDIR, got " + value);
            }
            addDirectory(dirs, value.substr(0, eq), value.substr(eq + 1));
        } else if (flag == "--file" || flag == "--generate" || flag == "--data") {
            const PathArgument argument = parsePathArgument(value);
            if (argument.name.empty()) usage("a file needs a name: " + value);
            rs::File file{.name = argument.name};
            if (flag == "--file")
                file.path = argument.value;
            else if (flag == "--generate")
                file.generatedSize = parseSize(argument.value);
            else
                file.data = argument.value;
            // Several arguments for one directory add up; two entries of one name may coexist, and
            // requests then get the first.
            dirs[argument.dir].files.push_back(std::move(file));
        } else if (flag == "--fault") {
            faults.push_back(parsePathArgument(value));
        } else if (flag == "--checksum") {
            checksums.push_back(parsePathArgument(value));
        } else {
            usage("unknown option " + flag);
        }
    }
    // Order matters: faults need their files present, and the blanket --checksums comes before the
    // single --checksum modes so those win.
    for (const PathArgument& fault : faults) applyFault(dirs, fault);
    if (checksumEveryFile) {
        for (auto& [dir, directory] : dirs) {
            for (rs::File& file : directory.files) {
                if (!file.isDir) file.checksum = rs::Checksum::Correct;
            }
        }
    }
    for (const PathArgument& checksum : checksums) applyChecksum(dirs, checksum);

    // Block the signals before any thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        rs::ReleaseServer server(options);
        for (auto& [dir, directory] : dirs) server.setDirectory(dir, std::move(directory));
        if (!caOut.empty())
            std::filesystem::copy_file(server.caFile(), caOut, std::filesystem::copy_options::overwrite_existing);
        std::cout << "host " << server.host() << "\n"
                  << "ca-file " << (caOut.empty() ? server.caFile() : caOut) << "\n"
                  << std::flush;
        int received = 0;
        // sigwait returns once SIGINT or SIGTERM arrives; leaving the try block destroys the
        // server, which stops it and removes its certificate files.
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::cerr << "kolvia-release-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
