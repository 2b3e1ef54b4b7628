// Upload endpoints: bytes stored exactly, the answers a device gives, "offlineUpdate", and refusals.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "clients.h"
#include "devsim/device.h"
#include "devsim/multipart.h"

namespace {

using namespace std::chrono_literals;
using namespace kolvia::devsim;
using devsim_test::http_post;
using devsim_test::make_form;
using devsim_test::pattern_bytes;
using devsim_test::read_file;
using devsim_test::rpc;
using nlohmann::json;

// Each test gets a fresh folder under gtest's temporary directory, named after the test. start()
// then gives each device its own numbered subfolder inside it, so devices in one test never share
// files.
class DevsimUpload : public testing::Test {
protected:
    void SetUp() override {
        store_ = std::filesystem::path(testing::TempDir()) / "devsim-upload" /
                 testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an earlier run of the same test left behind, so the files_in checks see only
        // this run's files.
        std::filesystem::remove_all(store_);
    }

    // adjust runs after fill_defaults, so it can override any default. A device that cannot start
    // is recorded as a non-fatal failure and returned as nullptr, so callers assert on the
    // pointer.
    std::unique_ptr<Device> start(DeviceType type, void (*adjust)(DeviceConfig&) = nullptr) {
        DeviceConfig c;
        c.ip = "127.0.0.1";
        c.type = type;
        c.ssh_port = 0;
        c.http_port = 0;
        c.hostname = "unit-42";
        c.version = "1.0.0";
        // started_ counts across all types: a test that starts a Halvo and then a Lumox gets
        // folders ending in "-0" and "-1".
        c.store_dir = store_ / fmt::format("{}-{}", to_string(type), started_++);
        fill_defaults(c);
        if (adjust) adjust(c);
        auto device = Device::start(c);
        EXPECT_TRUE(device.has_value()) << device.error();
        return device ? std::move(*device) : nullptr;
    }

    static std::string url(const Device& d, const std::string& target) {
        return fmt::format("http://127.0.0.1:{}{}", d.http_port(), target);
    }

    // The error_code overload makes a folder that was never created give an empty list instead of
    // throwing. The names are sorted so results compare the same on every run.
    static std::vector<std::string> files_in(const std::filesystem::path& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path store_;
    int started_ = 0;
};

// The same form is fed in chunks of 1, 7, 64 and 4096 bytes, and then as one whole chunk. Every
// split must give back exactly the file bytes and the decoded filename.
TEST(DevsimMultipart, ChunkSizeDoesNotChangeWhatComesOut) {
    const std::string boundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
    // Near-delimiters inside and at the very end of the file are the cases a held-back tail gets wrong.
    const std::string data =
        "\r\n--" + boundary.substr(0, 30) + pattern_bytes(5000) + "\r\n-\r\n--" + boundary.substr(0, 59);
    // The boundary is 60 characters. The data starts with CRLF "--" and 30 of them, and ends with
    // CRLF "--" and 59 of them, one short of a real delimiter.
    const auto form = make_form(R"("a.tar")", "application/x-tar", data);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}, form.body.size()}) {
        SCOPED_TRACE(chunk);
        std::string out;
        // The second callback gathers the file bytes; returning true lets the reader go on.
        MultipartReader reader(
            boundary, [] { return kolvia::devsim::Expected<void>{}; },
            [&](std::string_view d) {
                out.append(d);
                return true;
            });
        // The last chunk may be shorter than chunk; substr stops at the end of the body.
        for (std::size_t at = 0; at < form.body.size(); at += chunk) {
            auto fed = reader.feed(std::string_view(form.body).substr(at, chunk));
            ASSERT_TRUE(fed.has_value()) << fed.error();
        }
        auto done = reader.finish();
        ASSERT_TRUE(done.has_value()) << done.error();
        // Comparing inside EXPECT_TRUE keeps a failure from printing both multi-kilobyte strings.
        EXPECT_TRUE(out == data);
        EXPECT_EQ(reader.filename(), "a.tar");
    }
    // A body cut before the closing boundary is not a complete form.
    MultipartReader cut(
        boundary, [] { return kolvia::devsim::Expected<void>{}; }, [](std::string_view) { return true; });
    // Cutting off the last three bytes leaves the closing boundary incomplete. feed() still
    // succeeds, and only finish() reports the form as unfinished.
    ASSERT_TRUE(cut.feed(std::string_view(form.body).substr(0, form.body.size() - 3)).has_value());
    EXPECT_EQ(cut.finish().error(), "the form ended before its closing boundary");
}

TEST_F(DevsimUpload, HalvoRawUploadsAreStoredExactlyAndStartedByOfflineUpdate) {
    auto halvo = start(DeviceType::Halvo);
    ASSERT_TRUE(halvo);
    // The bundle is 5 MiB plus 17 bytes, which is 5,242,897 bytes, so its size is not a round
    // multiple of any buffer.
    const std::string bundle = pattern_bytes((5u << 20) + 17);
    const std::string image = pattern_bytes(70'001);

    auto sent =
        http_post(url(*halvo, "/upload_bundle?filename=halvo_ab-2.5.0.raucb"), bundle, "application/octet-stream");
    ASSERT_EQ(sent.status, 200) << sent.body << sent.curl_error;
    // A bundle answer carries only the filename; the image answer below also carries the hostname
    // set in start().
    EXPECT_EQ(json::parse(sent.body), (json{{"filename", "halvo_ab-2.5.0.raucb"}}));
    EXPECT_TRUE(read_file(halvo->store_dir() / "halvo_ab-2.5.0.raucb") == bundle);

    sent = http_post(url(*halvo, "/upload_image?filename=halvo-upgrade-to-2-2.6.1.halvoimg"), image,
                     "application/octet-stream");
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(json::parse(sent.body),
              (json{{"filename", "halvo-upgrade-to-2-2.6.1.halvoimg"}, {"hostname", "unit-42"}}));

    // A blank travels as '+' in the query and is stored as a blank.
    sent = http_post(url(*halvo, "/upload_bundle?filename=halvo+ab.raucb"), "x", "application/octet-stream");
    // The '+' decodes to a blank, so the stored name and the answer both read "halvo ab.raucb".
    EXPECT_EQ(json::parse(sent.body)["filename"], "halvo ab.raucb");

    const auto port = halvo->http_port();
    // After offlineUpdate, the device reports the version number that appears in the bundle's file
    // name.
    EXPECT_EQ(rpc("127.0.0.1", port, "offlineUpdate", {"halvo_ab-2.5.0.raucb"}).body["result"], true);
    EXPECT_EQ(halvo->version(), "2.5.0");
    // An image update names the device; without the hostname, or for a file never uploaded, it is refused.
    EXPECT_EQ(rpc("127.0.0.1", port, "offlineUpdate", {"halvo-upgrade-to-2-2.6.1.halvoimg"}).body["error"]["code"],
              -32602);
    EXPECT_EQ(rpc("127.0.0.1", port, "offlineUpdate", {"never-sent.raucb"}).body["error"]["code"], -32602);
    // Giving "unit-42", the hostname set in start(), lets the same image through, and the version
    // then follows the image's name.
    EXPECT_EQ(rpc("127.0.0.1", port, "offlineUpdate", {"halvo-upgrade-to-2-2.6.1.halvoimg", "unit-42"}).body["result"],
              true);
    EXPECT_EQ(halvo->version(), "2.6.1");

    // Three uploads are recorded: the bundle, the image and "halvo ab.raucb". The offlineUpdate
    // calls add none. For a raw upload, content_length is the body size.
    auto uploads = halvo->uploads();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].content_type, "application/octet-stream");
    EXPECT_EQ(uploads[0].content_length, bundle.size());
    EXPECT_TRUE(uploads[0].complete);
}

TEST_F(DevsimUpload, FormUploadsKeepTheFileBytesAndThePartHeaders) {
    struct Case {
        DeviceType type;
        const char* path;
        // The third row's name holds an escaped quote and an escaped backslash; the stored file
        // must use the unescaped name.
        const char* quoted;    // the filename parameter as sent
        const char* filename;  // what it means
        const char* part_type;
    };
    const Case cases[] = {
        {DeviceType::Lumox, "/upload/upgrade", R"("Lumox_v1.9.3-x86-64.img.gz")", "Lumox_v1.9.3-x86-64.img.gz",
         "application/gzip"},
        {DeviceType::Halvo, "/upload_update", R"("kolvia-halvo-2.5.0-amd64.tar")", "kolvia-halvo-2.5.0-amd64.tar",
         "application/x-tar"},
        {DeviceType::Halvo, "/upload_update", R"("we\"ird\\name.tar")", R"(we"ird\name.tar)", "application/x-tar"},
    };
    // Content that looks like the form's delimiter without being it, also right at the end.
    const std::string boundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
    // The data is 300,000 bytes, then CRLF "--" with 59 boundary characters and an "X" in place of
    // the 60th, then 10 bytes, then a bare CRLF "--" as the last bytes of the file.
    const std::string data =
        pattern_bytes(300'000) + "\r\n--" + boundary.substr(0, 59) + "X" + pattern_bytes(10) + "\r\n--";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        auto device = start(c.type);
        ASSERT_TRUE(device);
        auto form = make_form(c.quoted, c.part_type, data);
        auto sent = http_post(url(*device, c.path), form.body, form.content_type);
        ASSERT_EQ(sent.status, 200) << sent.body << sent.curl_error;
        // The file is stored under the decoded name and must match the data byte for byte.
        EXPECT_TRUE(read_file(device->store_dir() / c.filename) == data);

        auto uploads = device->uploads();
        ASSERT_EQ(uploads.size(), 1u);
        // content_type and content_length describe the whole request, including the boundary
        // parameter and all form framing. size counts only the file bytes.
        EXPECT_EQ(uploads[0].content_type, form.content_type);
        EXPECT_EQ(uploads[0].content_length, form.body.size());
        EXPECT_EQ(uploads[0].form_filename, c.filename);
        EXPECT_EQ(uploads[0].size, data.size());
        // Exactly two part headers are kept, as sent, so the filename parameter still carries its
        // quotes and escapes.
        ASSERT_EQ(uploads[0].part_headers.size(), 2u);
        EXPECT_EQ(uploads[0].part_headers[0],
                  std::string("Content-Disposition: form-data; name=\"file\"; filename=") + c.quoted);
        EXPECT_EQ(uploads[0].part_headers[1], std::string("Content-Type: ") + c.part_type);
        if (c.type == DeviceType::Halvo) {
            EXPECT_EQ(json::parse(sent.body), (json{{"filename", c.filename}}));
        } else {
            // No answer body is checked for Lumox; its version becomes the one in the uploaded
            // file's name.
            EXPECT_EQ(device->version(), "1.9.3");  // a Lumox installs by itself
        }
    }
}

TEST_F(DevsimUpload, AnswerVariantsForTheClientsErrorPaths) {
    // NoFilename drops the filename key from the upload answer, and NoHostname drops the hostname
    // key.
    auto no_filename = start(DeviceType::Halvo, [](DeviceConfig& c) { c.upload_answer = UploadAnswer::NoFilename; });
    auto no_hostname = start(DeviceType::Halvo, [](DeviceConfig& c) {
        c.upload_answer = UploadAnswer::NoHostname;
        // offline_update_result=false makes offlineUpdate answer false, and the version stays at
        // 1.0.0.
        c.offline_update_result = false;
    });
    ASSERT_TRUE(no_filename && no_hostname);
    const std::string target = "/upload_image?filename=halvo-upgrade-to-2-2.6.1.halvoimg";
    EXPECT_EQ(json::parse(http_post(url(*no_filename, target), "img", "application/octet-stream").body),
              (json{{"hostname", "unit-42"}}));
    EXPECT_EQ(json::parse(http_post(url(*no_hostname, target), "img", "application/octet-stream").body),
              (json{{"filename", "halvo-upgrade-to-2-2.6.1.halvoimg"}}));
    auto refused =
        rpc("127.0.0.1", no_hostname->http_port(), "offlineUpdate", {"halvo-upgrade-to-2-2.6.1.halvoimg", "unit-42"});
    EXPECT_EQ(refused.body["result"], false);
    EXPECT_EQ(no_hostname->version(), "1.0.0");
}

TEST_F(DevsimUpload, RefusedUploadsStoreNothing) {
    auto halvo = start(DeviceType::Halvo);
    auto lumox = start(DeviceType::Lumox);
    auto full = start(DeviceType::Halvo, [](DeviceConfig& c) { c.http_fault.kind = FaultKind::Error500; });
    ASSERT_TRUE(halvo && lumox && full);
    auto two_parts = make_form(R"("a.tar")", "application/x-tar", "one");
    // rfind finds the "--" that ends the closing delimiter. Inserting there turns that delimiter
    // into an ordinary one, followed by a second part named "more" and a fresh closing boundary.
    two_parts.body.insert(two_parts.body.rfind("--\r\n"),
                          "\r\nContent-Disposition: form-data; name=\"more\"\r\n\r\ntwo\r\n--" +
                              std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab"));
    auto wrong_field = make_form(R"("a.tar")", "application/x-tar", "one");
    // 11 is the length of name="file", so only the field name changes to "blob".
    wrong_field.body.replace(wrong_field.body.find("name=\"file\""), 11, "name=\"blob\"");
    struct Case {
        const Device* device;
        const char* target;
        std::string body;
        std::string content_type;
        long status;
        const char* error_part;
    };
    // Expected outcomes: no filename query, a second part, a wrong field name and a non-form body
    // each give 400; Lumox has no /upload_bundle and gives 404; the Error500 fault gives 500 with
    // "disk full".
    const Case cases[] = {
        {halvo.get(), "/upload_bundle", "data", "application/octet-stream", 400, "missing filename"},
        {halvo.get(), "/upload_update", two_parts.body, two_parts.content_type, 400, "more than one part"},
        {halvo.get(), "/upload_update", wrong_field.body, wrong_field.content_type, 400, "\"file\""},
        {halvo.get(), "/upload_update", "not a form", "application/x-tar", 400, "not multipart/form-data"},
        {lumox.get(), "/upload_bundle?filename=a.raucb", "data", "application/octet-stream", 404, ""},
        {full.get(), "/upload_bundle?filename=a.raucb", "data", "application/octet-stream", 500, "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.error_part);
        auto sent = http_post(url(*c.device, c.target), c.body, c.content_type);
        EXPECT_EQ(sent.status, c.status) << sent.body;
        // An empty error_part, as in the 404 row, means the answer body is not examined.
        if (*c.error_part != '\0') {
            // With exceptions turned off, a body that is not JSON parses to a discarded value, and
            // the is_object assertion reports it instead of a throw.
            auto body = json::parse(sent.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << sent.body;
            EXPECT_NE(body.value("error", "").find(c.error_part), std::string::npos) << sent.body;
        }
    }
    // None of the refused requests may leave a file in any of the three folders.
    EXPECT_TRUE(files_in(halvo->store_dir()).empty());
    EXPECT_TRUE(files_in(lumox->store_dir()).empty());
    EXPECT_TRUE(files_in(full->store_dir()).empty());
}

// A raw socket is needed to send a header that promises 100000 bytes and then hang up after 1000.
TEST_F(DevsimUpload, UploadCutShortLeavesNoFileBehind) {
    auto halvo = start(DeviceType::Halvo);
    ASSERT_TRUE(halvo);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(halvo->http_port());
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head =
        "POST /upload_bundle?filename=cut.raucb HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n";
    const std::string part = pattern_bytes(1000);
    ASSERT_EQ(send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(send(fd, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
    close(fd);

    // The device records the upload only after it notices the dropped connection, so this polls
    // for up to 100 times 20 ms, which is 2 s.
    for (int i = 0; i < 100 && halvo->uploads().empty(); ++i) std::this_thread::sleep_for(20ms);
    auto uploads = halvo->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_FALSE(uploads[0].complete);
    // size counts the bytes that actually arrived, not the announced Content-Length.
    EXPECT_EQ(uploads[0].size, 1000u);
    EXPECT_TRUE(files_in(halvo->store_dir()).empty());  // neither cut.raucb nor its temporary file
}

}  // namespace
