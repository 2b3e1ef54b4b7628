// The update procedures against simulated Lumox and Halvo devices: endpoint, transfer and content type by type
// and file ending, the Halvo answer checks and "offlineUpdate".
#include "network/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "devices.h"
#include "network/rpc.h"
#include "raw_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/system_texts.h"
#include "tests/support/temp_dir.h"

namespace kolvia::network {
namespace {

using devsim::DeviceType;
using devsim::FaultKind;
using devsim::UploadAnswer;
using nlohmann::json;
using test::ErrorMessage;
using test::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class Upgrade_ : public ::testing::Test {
protected:
    // Writes `size` bytes cycling through the 23 letters 'a' to 'w' (byte 23 is 'a' again) and
    // returns the path. The default of 70,001 bytes is the size the upload assertions below check.
    std::string releaseFile(const std::string& name, std::size_t size = 70'001) {
        const auto path = files / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 23));
        return path.string();
    }

    std::unique_ptr<devsim::Device> start(DeviceType type,
                                          const std::function<void(devsim::DeviceConfig&)>& adjust = {}) {
        // The pre-increment gives each device started in a test its own numbered store directory
        // ("1", "2", …). Two devices in one test, as in WrongTypeOrEndingSendsNothing, therefore
        // get separate stores.
        return update_test::startDevice(type, stores.path() / std::to_string(++started), "127.0.0.1", 0, adjust);
    }

    Status upgrade(const devsim::Device& device, std::string_view type, const std::string& path,
                   const Progress& progress = {}) {
        // Passes the simulated device's HTTP port through UpgradeOptions, so the upload goes to
        // that device rather than to a default port.
        return Upgrade(Context::background(), device.ip(), type, path, progress,
                       UpgradeOptions{.httpPort = device.http_port()});
    }

    // Reduces the device's recorded JSON-RPC calls to their method names, in call order, so a test
    // can compare against an empty list or a single "offlineUpdate".
    static std::vector<std::string> methods(const devsim::Device& device) {
        std::vector<std::string> names;
        for (const auto& call : device.rpc_calls()) names.push_back(call.method);
        return names;
    }

    test::ScopedEnv env{test::ScopedEnv::withoutHttpSettings()};
    test::TempDir files;
    test::TempDir stores;
    int started = 0;
};

// A Lumox update is a single multipart POST to "/upload/upgrade" with no JSON-RPC call afterwards.
TEST_F(Upgrade_, LumoxTakesAFormUploadAndNoCall) {
    auto lumox = start(DeviceType::Lumox);
    ASSERT_TRUE(lumox);
    const std::string path = releaseFile("Lumox_v1.4.0-x86-64.img.gz");
    std::vector<double> progress;
    ASSERT_THAT(upgrade(*lumox, "Lumox", path, [&](double f) { progress.push_back(f); }), IsOk());

    const auto uploads = lumox->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path, "/upload/upgrade");
    EXPECT_THAT(uploads[0].content_type, StartsWith("multipart/form-data; boundary="));
    // The 250 extra bytes are the form framing: 140 fixed bytes, plus the 26-byte file name, plus
    // the 16-byte "application/gzip", plus the 68-byte closing boundary. The boundary here is
    // random, but its length is fixed at 60 hex digits, so the sum holds.
    EXPECT_EQ(uploads[0].content_length, 70'001u + 250u);
    EXPECT_THAT(uploads[0].part_headers,
                ElementsAre("Content-Disposition: form-data; name=\"file\"; filename=\"Lumox_v1.4.0-x86-64.img.gz\"",
                            "Content-Type: application/gzip"));
    EXPECT_TRUE(uploads[0].complete);
    EXPECT_EQ(uploads[0].size, 70'001u);
    EXPECT_THAT(methods(*lumox), IsEmpty());
    ASSERT_FALSE(progress.empty());
    // Progress must end at exactly 1.0, not merely close to it.
    EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(Upgrade_, LumoxAnswerIsNotLookedAt) {
    // Neither an empty answer nor a garbage answer from the upload endpoint turns a Lumox update
    // into an error.
    for (const FaultKind kind : {FaultKind::Empty, FaultKind::Garbage}) {
        auto lumox = start(DeviceType::Lumox, [&](devsim::DeviceConfig& c) {
            c.http_fault.kind = kind;
            // The fault is limited to the upload path, so only the answer to the file transfer is
            // disturbed.
            c.http_fault.only = {"/upload/upgrade"};
        });
        ASSERT_TRUE(lumox);
        // The file name is only the form's file name; a Lumox takes any.
        EXPECT_THAT(upgrade(*lumox, "Lumox", releaseFile("anything.bin", 10)), IsOk()) << devsim::to_string(kind);
        EXPECT_THAT(methods(*lumox), IsEmpty());
    }
}

// The file ending chooses the Halvo endpoint and transfer. ".tar" goes as a form to
// "/upload_update". ".raucb" and ".halvoimg" go raw, with a "filename" query, to "/upload_bundle"
// and "/upload_image". Each case is followed by exactly one "offlineUpdate".
TEST_F(Upgrade_, HalvoEndpointsAndOfflineUpdateParams) {
    struct Case {
        std::string name;
        std::string path;
        std::string contentType;  // prefix of the request's Content-Type
        std::string queryName;    // the decoded "filename" query, empty for the form
        // The exact JSON array that the single "offlineUpdate" call must carry.
        json params;
    };
    // Only the ".halvoimg" case expects a second parameter, "unit-7", which is the hostname the
    // device puts in its upload answer. The bare ".tar" case shows that the ending alone is
    // enough.
    const Case cases[] = {
        {"kolvia-halvo-2.1.0-amd64.tar", "/upload_update", "multipart/form-data; boundary=", "",
         json{"kolvia-halvo-2.1.0-amd64.tar"}},
        {"halvo_ab-2.1.0.raucb", "/upload_bundle", "application/octet-stream", "halvo_ab-2.1.0.raucb",
         json{"halvo_ab-2.1.0.raucb"}},
        {"halvo-upgrade-to-2-2.1.0.halvoimg", "/upload_image", "application/octet-stream",
         "halvo-upgrade-to-2-2.1.0.halvoimg", json{"halvo-upgrade-to-2-2.1.0.halvoimg", "unit-7"}},
        // A blank travels as + in the query; the device stores the decoded name.
        {"halvo ab 2.raucb", "/upload_bundle", "application/octet-stream", "halvo ab 2.raucb",
         json{"halvo ab 2.raucb"}},
        {".tar", "/upload_update", "multipart/form-data; boundary=", "", json{".tar"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto halvo = start(DeviceType::Halvo);
        ASSERT_TRUE(halvo);
        ASSERT_THAT(upgrade(*halvo, "Halvo", releaseFile(c.name)), IsOk());
        const auto uploads = halvo->uploads();
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].path, c.path);
        EXPECT_THAT(uploads[0].content_type, StartsWith(c.contentType));
        // The form case expects an empty query name, so a form upload carries no decoded
        // "filename" query.
        EXPECT_EQ(uploads[0].query_filename, c.queryName);
        EXPECT_EQ(uploads[0].size, 70'001u);
        const auto calls = halvo->rpc_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "offlineUpdate");
        EXPECT_EQ(calls[0].params, c.params);
    }
}

// Each case pairs a device misbehaviour with the exact error and the RPC methods that were still
// called. An empty method list means a bad upload answer stops the procedure before
// "offlineUpdate" is sent.
TEST_F(Upgrade_, HalvoAnswerAndCallFailures) {
    struct Case {
        std::string name;
        std::function<void(devsim::DeviceConfig&)> adjust;
        std::string message;
        std::vector<std::string> methods;
    };
    // A missing filename fails both ".tar" and ".halvoimg". A missing hostname fails only
    // ".halvoimg", which is the only ending whose "offlineUpdate" takes a hostname.
    const std::vector<Case> cases = {
        {"kolvia-halvo-2.1.0-amd64.tar",
         [](auto& c) { c.upload_answer = UploadAnswer::NoFilename; },
         R"(upload: unexpected answer "{\"hostname\":\"unit-7\"}")",
         {}},
        {"halvo-upgrade-to-2-2.1.0.halvoimg",
         [](auto& c) { c.upload_answer = UploadAnswer::NoFilename; },
         R"(upload: unexpected answer "{\"hostname\":\"unit-7\"}")",
         {}},
        {"halvo-upgrade-to-2-2.1.0.halvoimg",
         [](auto& c) { c.upload_answer = UploadAnswer::NoHostname; },
         R"(upload: no hostname in the answer "{\"filename\":\"halvo-upgrade-to-2-2.1.0.halvoimg\"}")",
         {}},
        {"halvo_ab-2.1.0.raucb",
         [](auto& c) { c.offline_update_result = false; },
         "offlineUpdate: the device did not start the update",
         {"offlineUpdate"}},
        {"halvo_ab-2.1.0.raucb",
         [](auto& c) {
             // A 500 on the upload yields "disk full", the error text the upload code takes from
             // the JSON error body.
             c.http_fault.kind = FaultKind::Error500;
             c.http_fault.only = {"/upload_bundle"};
         },
         "upload: 500 Internal Server Error: disk full",
         {}},
        {"halvo_ab-2.1.0.raucb",
         [](auto& c) {
             c.http_fault.kind = FaultKind::Garbage;
             c.http_fault.only = {"/upload_bundle"};
         },
         R"(upload: unexpected answer "<html><body><h1>It works!</h1></body></html>\n")",
         {}},
        {"halvo_ab-2.1.0.raucb",
         [](auto& c) {
             c.http_fault.kind = FaultKind::Error500;
             // A 500 on the RPC endpoint surfaces as the JSON-RPC error -32603 after the call was
             // made, so "offlineUpdate" still appears in the methods.
             c.http_fault.only = {"offlineUpdate"};
         },
         "offlineUpdate: json-rpc error -32603: Internal error",
         {"offlineUpdate"}},
        // A copy of an answer nested 400,000 deep overflowed the stack.
        {"halvo_ab-2.1.0.raucb",
         [](auto& c) {
             // A deeply nested RPC answer is rejected once it passes 64 levels, instead of being
             // decoded all the way down.
             c.http_fault.kind = FaultKind::Deep;
             c.http_fault.only = {"offlineUpdate"};
         },
         "offlineUpdate: decoding response: json: nested deeper than 64 levels",
         {"offlineUpdate"}},
        {"halvo_ab-2.1.0.raucb",
         [](auto& c) {
             // The same deep answer from the upload is quoted only up to its first 200 bytes,
             // followed by an ellipsis.
             c.http_fault.kind = FaultKind::Deep;
             c.http_fault.only = {"/upload_bundle"};
         },
         "upload: unexpected answer \"" + std::string(200, '[') + "\u2026\"",
         {}},
    };
    for (const Case& c : cases) {
        // The message is used as the trace because several cases share the same file name.
        SCOPED_TRACE(c.message);
        auto halvo = start(DeviceType::Halvo, c.adjust);
        ASSERT_TRUE(halvo);
        EXPECT_THAT(upgrade(*halvo, "Halvo", releaseFile(c.name)), ErrorMessage(c.message));
        EXPECT_EQ(methods(*halvo), c.methods);
    }
}

// A missing hostname does not matter for a ".tar" upload. The "offlineUpdate" call then carries
// only the file name.
TEST_F(Upgrade_, HalvoImageWithoutHostnameIsFineForAnArchive) {
    auto halvo = start(DeviceType::Halvo, [](auto& c) { c.upload_answer = UploadAnswer::NoHostname; });
    ASSERT_TRUE(halvo);
    ASSERT_THAT(upgrade(*halvo, "Halvo", releaseFile("kolvia-halvo-2.1.0-amd64.tar")), IsOk());
    ASSERT_EQ(halvo->rpc_calls().size(), 1u);
    EXPECT_EQ(halvo->rpc_calls()[0].params, json{"kolvia-halvo-2.1.0-amd64.tar"});
}

// The type check is case-sensitive ("lumox" is refused) and refuses an empty type. The ending
// check is also case-sensitive (".TAR" is refused) and refuses a name with no known ending.
TEST_F(Upgrade_, WrongTypeOrEndingSendsNothing) {
    auto halvo = start(DeviceType::Halvo);
    auto lumox = start(DeviceType::Lumox);
    ASSERT_TRUE(halvo && lumox);
    struct Case {
        const devsim::Device* device;
        std::string type;
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {lumox.get(), "lumox", "Lumox_v1.4.0-x86-64.img.gz", R"(can't update a device of type "lumox")"},
        {halvo.get(), "", "halvo_ab-2.1.0.raucb", R"(can't update a device of type "")"},
        {halvo.get(), "Halvo", "KOLVIA-HALVO-2.1.0-AMD64.TAR",
         R"(not a Halvo update file: "KOLVIA-HALVO-2.1.0-AMD64.TAR")"},
        {halvo.get(), "Halvo", "Lumox_v1.4.0-x86-64.img.gz",
         R"(not a Halvo update file: "Lumox_v1.4.0-x86-64.img.gz")"},
        {halvo.get(), "Halvo", "halvo_ab-2.1.0", R"(not a Halvo update file: "halvo_ab-2.1.0")"},
    };
    for (const Case& c : cases) {
        // Ten-byte files are enough here, because each case must fail before any transfer starts.
        EXPECT_THAT(upgrade(*c.device, c.type, releaseFile(c.name, 10)), ErrorMessage(c.message));
    }
    // Neither device saw an upload or an RPC call for any of the refused cases.
    EXPECT_THAT(halvo->uploads(), IsEmpty());
    EXPECT_THAT(lumox->uploads(), IsEmpty());
    EXPECT_THAT(methods(*halvo), IsEmpty());
}

TEST_F(Upgrade_, MissingFileIsTheFileSystemsError) {
    auto lumox = start(DeviceType::Lumox);
    ASSERT_TRUE(lumox);
    const std::string path = (files / "Lumox_v9.9.9-x86-64.img.gz").string();
    // The error wraps the operating system's own text for a missing file as "open <path>: …", and
    // nothing is uploaded.
    EXPECT_THAT(upgrade(*lumox, "Lumox", path), ErrorMessage("open " + path + ": " + test::missingFileText()));
    EXPECT_THAT(lumox->uploads(), IsEmpty());
}

// Answers no simulated device gives, from a scripted peer; the JSON-RPC call would go to the same peer.
TEST_F(Upgrade_, HalvoAnswersThatAreNoUploadAnswer) {
    // An answer of 300 bytes is quoted cut to 200 bytes, followed by an ellipsis.
    const std::string long300(300, 'q');
    struct Case {
        std::string answer;
        std::string message;
    };
    // Rejected are: non-objects, plain text, an empty body, a numeric or empty "filename", and
    // text surrounded by whitespace, which is quoted untrimmed.
    const Case cases[] = {
        {"null", R"(upload: unexpected answer "null")"},
        {"[]", R"(upload: unexpected answer "[]")"},
        {"stored", R"(upload: unexpected answer "stored")"},
        {"", R"(upload: unexpected answer "")"},
        {R"({"filename":5})", R"(upload: unexpected answer "{\"filename\":5}")"},
        {R"({"filename":""})", R"(upload: unexpected answer "{\"filename\":\"\"}")"},
        {" ok \n", R"(upload: unexpected answer " ok \n")"},
        {long300, "upload: unexpected answer \"" + std::string(200, 'q') + "\u2026\""},
    };
    const std::string path = releaseFile("halvo_ab-2.1.0.raucb", 10);
    for (const Case& c : cases) {
        // The scripted peer answers every request with status 200 and the case's body, and records
        // each request it receives.
        update_test::RawServer peer(update_test::RawServer::response(200, "OK", c.answer));
        const http::Client client;
        // Calls upgradeHalvo directly with its own HTTP client, bypassing the device type and port
        // handling done by Upgrade.
        EXPECT_THAT(upgradeHalvo(Context::background(), client, peer.host(), path, {}), ErrorMessage(c.message));
        EXPECT_EQ(peer.requests().size(), 1u) << "no JSON-RPC call after a bad answer";
    }
}

// Letters, digits and "-._~" pass through unchanged, a space becomes "+", and every other byte
// becomes uppercase "%XX". "é" is encoded from its UTF-8 bytes as "%C3%A9", and an empty string
// stays empty.
TEST(QueryEscape, KeepsUnreservedAndEscapesTheRest) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"halvo_ab-1.2.3.raucb", "halvo_ab-1.2.3.raucb"},     {"AZaz09-._~", "AZaz09-._~"}, {"a b", "a+b"},
        {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"}, {"\u00e9\t", "%C3%A9%09"},    {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(queryEscape(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace kolvia::network
