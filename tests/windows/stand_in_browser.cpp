// A stand-in for the browser that kolvia-finder.exe starts (Edge through its App Paths entry, or the default
// browser through the http handler): it writes its arguments, one per line, to the file that
// KOLVIA_STAND_IN_RECORD names, then does what a browser does with the page's address: it loads it with the
// token, keeps the cookie, opens the page's event stream and holds it open for KOLVIA_STAND_IN_HOLD_MS (default
// 1000) before it exits. "page: ready" in the record says the stream was opened.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <re2/re2.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/environment.h"
#include "core/wide_text_windows.h"
#include "tests/support/test_socket.h"

namespace {

using namespace kolvia;
namespace sockets = test::sockets;

std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(fromWide(wide[i]));
    ::LocalFree(wide);
    return args;
}

// Sends request on a new connection and reads until the answer holds until (or the server closes, or 5 s pass).
std::string exchange(int port, const std::string& request, const std::string& until, sockets::Handle& connection) {
    connection = sockets::connectTo("127.0.0.1", port);
    if (connection == sockets::invalid || sockets::sendSome(connection, request) != long(request.size())) return {};
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answer.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        sockets::Watch watch{.socket = connection, .ready = false};
        if (sockets::waitReadable(std::span(&watch, 1), 100) <= 0) continue;
        char buffer[4096];
        const long n = sockets::receiveSome(connection, buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

// Loads the page as a browser would and holds its stream open; the record's last line says how far it got.
std::string visit(const std::string& url) {
    std::string portText, token;
    if (!RE2::FullMatch(url, R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))", &portText, &token)) {
        return "page: not an address of the program";
    }
    const int port = std::stoi(portText);
    const std::string host = "127.0.0.1:" + portText;
    sockets::Handle first = sockets::invalid;
    const std::string landing =
        exchange(port, "GET /?token=" + token + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
                 "\r\n\r\n", first);
    sockets::closeSocket(first);
    std::string cookie;
    if (!RE2::PartialMatch(landing, R"(\r\nSet-Cookie: ([^;\r]+))", &cookie)) return "page: no cookie";

    sockets::Handle stream = sockets::invalid;
    const std::string events =
        exchange(port,
                 "POST /bridge/events HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                     "\r\nSec-Fetch-Site: same-origin\r\nX-Kolvia-Session: stand-in\r\nCookie: " + cookie +
                     "\r\nContent-Length: 0\r\n\r\n",
                 R"(data: {"ready":true})", stream);
    const bool ready = events.find(R"(data: {"ready":true})") != std::string::npos;
    if (ready) {
        const std::string hold = environmentVariable("KOLVIA_STAND_IN_HOLD_MS");
        std::this_thread::sleep_for(std::chrono::milliseconds(hold.empty() ? 1000 : std::stoi(hold)));
    }
    sockets::closeSocket(stream);
    return ready ? "page: ready" : "page: no stream";
}

}  // namespace

int main() {
    const std::vector<std::string> args = arguments();
    std::ofstream record(std::filesystem::path(toWide(environmentVariable("KOLVIA_STAND_IN_RECORD"))),
                         std::ios::binary);
    for (const auto& arg : args) record << arg << "\n";
    record.flush();
    // Edge gets the address as --app=URL; a default browser gets it as its only argument.
    std::string url = args.size() > 1 ? args.back() : "";
    for (const auto& arg : args) {
        if (arg.starts_with("--app=")) url = arg.substr(6);
    }
    record << visit(url) << "\n";
    return 0;
}
