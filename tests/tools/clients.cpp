/*
 * Client helpers that tests use to reach a simulated device from outside it: one raw TCP read, an
 * SSH login through libssh, and HTTP POSTs through libcurl. Each call opens its own socket,
 * session or curl handle, reports the outcome in a plain result struct and releases the handle
 * before returning, so the calls share no state and may run in any order. rpc builds a JSON-RPC
 * request and sends it through http_post. make_form, read_file and pattern_bytes only build or
 * load byte strings for request bodies and comparisons.
 */
#include "clients.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace devsim_test {

FirstRead read_first(const std::string& ip, std::uint16_t port, std::chrono::milliseconds wait) {
    FirstRead out;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    // A refused or failed connect leaves errno in error, with timed_out, closed and bytes
    // untouched.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        out.error = errno;
        close(fd);
        return out;
    }
    pollfd p{fd, POLLIN, 0};
    // Nothing readable before the deadline counts as timed_out, and so does a poll error (result
    // below zero).
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
        out.timed_out = true;
        close(fd);
        return out;
    }
    char buf[1024];
    // There is exactly one recv, so a greeting split across several TCP segments yields only its
    // first part.
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) out.error = errno;
    if (n == 0) out.closed = true;
    if (n > 0) out.bytes.assign(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

SshOutcome ssh_login(const std::string& ip, std::uint16_t port, const std::string& user, const std::string& password) {
    SshOutcome out;
    ssh_session s = ssh_new();
    bool no = false;
    long timeout = 5;
    unsigned int p = port;
    // Skipping the user's SSH config and pointing both known-hosts files at /dev/null keeps the
    // result independent of the machine's files and of any host key seen before.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_HOST, ip.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    // Every libssh call gives up after this many seconds.
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh_connect(s) == SSH_OK) {
        out.connected = true;
        out.none_result = ssh_userauth_none(s, nullptr);
        // password_result keeps its default of -1 when "none" already succeeded.
        if (out.none_result != SSH_AUTH_SUCCESS)
            out.password_result = ssh_userauth_password(s, nullptr, password.c_str());
        // The banner is read only after both attempts, so it holds whatever the server sent during
        // them.
        if (char* banner = ssh_get_issue_banner(s)) {
            out.banner = banner;
            ssh_string_free_char(banner);
        }
        ssh_disconnect(s);
    }
    ssh_free(s);
    return out;
}

namespace {

// libcurl write callback: returning size * n reports every byte as taken; any other count would
// abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

HttpAnswer http_post(const std::string& url, const std::string& body, const std::string& content_type,
                     std::chrono::milliseconds timeout) {
    HttpAnswer out;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    // An empty "Expect:" header stops curl from sending "Expect: 100-continue" and waiting for the
    // server's interim answer before the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // "*" bypasses proxies from the environment, so loopback requests go straight to the device.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // With an explicit size, curl does not use strlen, so bodies that contain NUL bytes are sent
    // whole.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    CURLcode rc = curl_easy_perform(curl);
    // The error buffer's detailed text is preferred; the generic text for the code is the fallback
    // when curl left the buffer empty.
    if (rc != CURLE_OK) out.curl_error = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    // Read even after a failure, so status stays 0 when no HTTP response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    // The header list may only be freed after the transfer, because curl reads it during perform.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return out;
}

RpcResult rpc(const std::string& ip, std::uint16_t port, const std::string& method, const nlohmann::json& params,
              std::chrono::milliseconds timeout) {
    nlohmann::ordered_json request;
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    // A null params is left out of the request entirely, rather than sent as null.
    if (!params.is_null()) request["params"] = params;
    // The id is a string, and ordered_json keeps the key order jsonrpc, method, params, id in the
    // dumped text.
    request["id"] = "417";
    RpcResult out;
    out.http = http_post(fmt::format("http://{}:{}/api", ip, port), request.dump(), "application/json", timeout);
    // Parsing without exceptions turns a non-JSON answer into a discarded value instead of
    // throwing.
    out.body = nlohmann::json::parse(out.http.body, nullptr, false);
    return out;
}

Form make_form(const std::string& quoted_filename, const std::string& part_type, const std::string& data) {
    // A fixed boundary keeps every form body identical for the same inputs.
    const std::string boundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
    Form form;
    form.content_type = "multipart/form-data; boundary=" + boundary;
    // quoted_filename goes in verbatim after "filename=", so the caller supplies the quotes.
    form.body = "--" + boundary + "\r\n" +
                "Content-Disposition: form-data; name=\"file\"; filename=" + quoted_filename + "\r\n" +
                "Content-Type: " + part_type + "\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    return form;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps bytes exactly as stored, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string pattern_bytes(std::size_t size) {
    std::string out(size, '\0');
    // xorshift32 steps with shifts 13, 17 and 5; because the seed is nonzero the state never
    // reaches zero, and each step yields one byte from the low eight bits.
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

}  // namespace devsim_test
