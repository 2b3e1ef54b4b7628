/*
 * Checks how the blocking and asynchronous HTTP clients choose a route from proxy and CA-bundle
 * environment variables. HttpEnvironmentTest starts each test from an environment without HTTP
 * settings. It gives each test a plain server, a TLS server signed by a suite-wide test CA, and a
 * recording proxy. Each test then sets variables through ScopedEnv before a client is made.
 * fetchVia and fetchViaAsync reduce a request to its body or an "error: " string, so comparing the
 * two shows whether both clients took the same way, and the proxy's recorded request lines show
 * whether it was used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/http/async_client.h"
#include "core/http/client.h"
#include "tests/core/http_test_server.h"
#include "tests/support/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_proxy.h"

namespace kolvia::http {
namespace {

using test::ErrorMessage;
using test::IsOk;
using test::ScopedEnv;
using test::TempDir;
using test::TestCa;
using test::TestHttpServer;
using test::TestProxy;
using ::testing::ElementsAre;
using testing::get;
using ::testing::HasSubstr;

// One HTTP and one HTTPS server, a throwaway CA trusted by nobody unless a test says so, and a proxy.
class HttpEnvironmentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Made once for the whole suite, before any fixture is built, because tls_ dereferences
        // ca_ while it is constructed; the CA files go into the temporary directory so tests can
        // hand caFile's path to the environment.
        dir_ = new TempDir();
        ca_ = new TestCa(TestCa::generate());
        ca_->writeFiles(dir_->path());
    }
    static void TearDownTestSuite() {
        // The CA goes before the directory that holds its files, the reverse of the order they
        // were made in.
        delete ca_;
        delete dir_;
    }

    // Every server answers GET /where with a fixed text, so the body tells which server gave the
    // answer.
    static void answer(httplib::Server& s, std::string text) {
        s.Get("/where",
              [text](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
    }

    static inline TempDir* dir_ = nullptr;
    static inline TestCa* ca_ = nullptr;

    // Declared first, so the stripped environment is in place before the servers and proxy start,
    // and it outlives them when the fixture is torn down.
    ScopedEnv clean_{ScopedEnv::withoutHttpSettings()};
    TestHttpServer plain_{[](httplib::Server& s) { answer(s, "direct http"); }};
    TestHttpServer tls_{*ca_, [](httplib::Server& s) { answer(s, "direct https"); }};
    TestProxy proxy_;
};

// Which way a request went: "direct ..." from a server, "proxied <request line>" from the proxy, or the error.
std::string fetchVia(const std::string& url) {
    Client client;  // made after the environment is set: a client reads it once
    auto response = client.fetch(Context::background(), get(url));
    if (!response) return "error: " + response.error().message();
    return response->body;
}

// The same through the asynchronous client, which must take the same way.
std::string fetchViaAsync(const std::string& url) {
    AsyncClient client;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> outcome;
    client.fetch(Context::background(), get(url), [&](Result<Response> response) {
        std::lock_guard lock(mu);
        outcome = response ? response->body : "error: " + response.error().message();
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    // After 30 seconds the result is "no answer", which matches no body and no error, so a hang
    // fails the comparison with the blocking result.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return outcome.has_value(); })) return "no answer";
    return *outcome;
}

struct ProxyCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // "PROXY" stands for the proxy's URL
    // https picks the TLS server; proxied is whether the request is expected to pass through the
    // proxy.
    bool https;
    bool proxied;
};

class HttpProxyTest : public HttpEnvironmentTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(HttpProxyTest, EnvironmentDecidesTheRoute) {
    const ProxyCase& c = GetParam();
    // Every case trusts the test CA, so an HTTPS request that is not proxied can still succeed;
    // without it the TLS server's certificate is rejected, as the bundle test below shows.
    std::vector<ScopedEnv::Change> changes{{"CURL_CA_BUNDLE", ca_->caFile.string()}};
    // The proxy's URL is only known once the fixture has started it, so the placeholder is swapped
    // in here.
    for (const auto& [name, value] : c.env) changes.emplace_back(name, value == "PROXY" ? proxy_.url() : value);
    ScopedEnv env(changes);

    const std::string url = c.https ? tls_.url("/where") : plain_.url("/where");
    const std::string body = fetchVia(url);
    // Both clients run for each case, so the proxy sees up to two requests.
    EXPECT_EQ(fetchViaAsync(url), body);
    if (!c.proxied) {
        EXPECT_EQ(body, c.https ? "direct https" : "direct http");
        EXPECT_THAT(proxy_.requestLines(), ElementsAre());
    } else if (c.https) {
        // Through the proxy's tunnel, still talking TLS to the server itself.
        EXPECT_EQ(body, "direct https");
        const std::string connect = "CONNECT " + tls_.hostPort() + " HTTP/1.1";
        // Two CONNECT lines, one from the blocking client and one from the asynchronous one, each
        // naming the TLS server's host and port.
        EXPECT_THAT(proxy_.requestLines(), ElementsAre(connect, connect));
    } else {
        // For plain HTTP the proxy answers itself and echoes the request line, whose target is the
        // whole URL rather than just the path.
        EXPECT_EQ(body, "proxied GET " + url + " HTTP/1.1");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpProxyTest,
    ::testing::Values(
        ProxyCase{"no_variables", {}, false, false},
        ProxyCase{"upper_http_proxy", {{"HTTP_PROXY", "PROXY"}}, false, true},
        ProxyCase{"lower_http_proxy", {{"http_proxy", "PROXY"}}, false, true},
        ProxyCase{"http_proxy_not_for_https", {{"HTTP_PROXY", "PROXY"}}, true, false},
        ProxyCase{"upper_https_proxy", {{"HTTPS_PROXY", "PROXY"}}, true, true},
        ProxyCase{"lower_https_proxy", {{"https_proxy", "PROXY"}}, true, true},
        ProxyCase{"https_proxy_not_for_http", {{"HTTPS_PROXY", "PROXY"}}, false, false},
        ProxyCase{"upper_no_proxy", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "localhost,127.0.0.1"}}, false, false},
        ProxyCase{"lower_no_proxy", {{"HTTPS_PROXY", "PROXY"}, {"no_proxy", "127.0.0.1"}}, true, false},
        ProxyCase{"no_proxy_star", {{"http_proxy", "PROXY"}, {"NO_PROXY", "*"}}, false, false},
        ProxyCase{"no_proxy_network", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "127.0.0.0/8"}}, false, false},
        ProxyCase{"no_proxy_other_host", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "example.com,10.0.0.1"}}, false, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(HttpEnvironmentTest, HttpsTrustsTheBundleNamedInTheEnvironment) {
    const std::string url = tls_.url("/where");
    // With no bundle variable the certificate is not trusted; only the 'Get "url": ' prefix is
    // checked and the rest of the message is left open.
    EXPECT_THAT(fetchVia(url), HasSubstr("error: Get \"" + url + "\": "));
    EXPECT_THAT(fetchViaAsync(url), HasSubstr("error: Get \"" + url + "\": "));
    // Either variable alone is enough, each set only within its own iteration.
    for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        ScopedEnv env({{variable, ca_->caFile.string()}});
        EXPECT_EQ(fetchVia(url), "direct https");
        EXPECT_EQ(fetchViaAsync(url), "direct https");
    }
}

TEST_F(HttpEnvironmentTest, HttpsChecksTheServerName) {
    ScopedEnv env({{"CURL_CA_BUNDLE", ca_->caFile.string()}});
    // The certificate names 127.0.0.1 and localhost, not this address.
    TestHttpServer other(
        *ca_, [](httplib::Server& s) { answer(s, "wrong name"); }, "127.0.0.2");
    EXPECT_THAT(fetchVia(other.url("/where")), HasSubstr("error: Get \"" + other.url("/where") + "\": "));
}

}  // namespace
}  // namespace kolvia::http
