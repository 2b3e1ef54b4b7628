// The upload transfer: the multipart body and declared lengths byte for byte, progress on the file's bytes,
// the device's answer capped and turned into errors.
#include "network/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/files.h"
#include "core/http/client.h"
#include "raw_server.h"
#include "tests/support/regex_matcher.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/system_texts.h"
#include "tests/support/temp_dir.h"

namespace kolvia::network {
namespace {

using test::ErrorMessage;
using test::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using update_test::RawServer;

// Sixty hex digits, as a random boundary has.
const std::string boundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

// Writes in binary mode, so CR LF and NUL bytes reach the file unchanged.
std::string writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

// Fractions reported by the upload, from whatever thread.
struct Recorded {
    // The mutex guards fractions because the progress callback may run on another thread.
    std::mutex mu;
    std::vector<double> fractions;
    // The callback captures this, so the Recorded object must outlive the upload that calls it.
    Progress callback() {
        return [this](double f) {
            std::lock_guard lock(mu);
            fractions.push_back(f);
        };
    }
};

// SetUp fixes the boundary so the expected bodies can be built from it. TearDown clears it after
// each test.
class Upload : public ::testing::Test {
protected:
    void SetUp() override { setBoundaryForTesting(boundary); }
    void TearDown() override { setBoundaryForTesting({}); }

    test::ScopedEnv env{test::ScopedEnv::withoutHttpSettings()};
    test::TempDir dir;
    const Context ctx = Context::background();
    const http::Client client;
};

TEST_F(Upload, FormBodyIsExactAndDeclaresItsLength) {
    struct Case {
        std::string fileName;
        std::string contentType;
        // The extra is 140 fixed framing bytes plus the file name, the content type and the
        // 68-byte suffix. For the tar case: 140 + 28 + 17 + 68 = 253.
        std::int64_t extra;  // declared length minus the file's size
    };
    const Case cases[] = {
        {"Lumox_v1.2.3-x86-64.img.gz", "application/gzip", 250},
        {"kolvia-halvo-1.2.3-amd64.tar", "application/x-tar", 253},
    };
    // Bytes that a sloppy multipart writer would mangle: CR LF, a fake boundary, NUL.
    const std::string content = std::string("first\r\n--") + boundary + "--\r\n" + std::string(1, '\0') + "last";
    for (const Case& c : cases) {
        RawServer server(RawServer::response(200, "OK", "{}"));
        const std::string path = writeFile(dir / c.fileName, content);
        ASSERT_THAT(uploadForm(ctx, client, server.url("/upload"), path, c.contentType, {}), IsOk());

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& got = requests[0];
        EXPECT_EQ(got.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
        EXPECT_EQ(got.header("Content-Length"), std::to_string(content.size() + c.extra)) << c.fileName;
        // The length is declared up front, so the body is not sent with a transfer encoding.
        EXPECT_EQ(got.header("Transfer-Encoding"), "");
        const std::string expected =
            "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" + c.fileName +
            "\"\r\n" + "Content-Type: " + c.contentType + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
        // The file bytes must appear untouched between the part headers and the closing boundary,
        // even though they contain CR LF, a boundary-like line and a NUL.
        EXPECT_EQ(got.body, expected) << c.fileName;
        // The 68-byte suffix is "\r\n--", the 60-digit boundary, then "--\r\n".
        EXPECT_EQ(formSuffix(boundary).size(), 68u);
    }
}

TEST_F(Upload, FormFileNameIsQuoted) {
    // The test is skipped where '\\' separates paths, because such a file name cannot be created
    // there.
    if (files::isSeparator('\\')) GTEST_SKIP() << "Windows file names hold neither '\"' nor '\\'";
    RawServer server(RawServer::response(200, "OK", ""));
    const std::string path = writeFile(dir / "a\"b\\c.tar", "x");
    ASSERT_THAT(uploadForm(ctx, client, server.url("/"), path, "application/x-tar", {}), IsOk());
    ASSERT_EQ(server.requests().size(), 1u);
    // In the form's filename, '"' is escaped as \" and '\\' as \\\\.
    EXPECT_THAT(server.requests()[0].body,
                HasSubstr("\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c.tar\"\r\n"
                          "Content-Type: application/x-tar\r\n\r\nx\r\n"));
}

TEST_F(Upload, RawBodyIsTheFileAlone) {
    RawServer server(RawServer::response(200, "OK", "stored"));
    const std::string content(300'000, 'r');
    const std::string path = writeFile(dir / "halvo_ab-1.0.0.raucb", content);
    Recorded progress;
    // The query string is sent unchanged in the request line, and the device's answer body is
    // returned as the result.
    const auto answer = uploadRaw(ctx, client, server.url("/upload_bundle?filename=x"), path, progress.callback());
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(*answer, "stored");
    const auto got = server.requests().at(0);
    EXPECT_THAT(got.head, ::testing::StartsWith("POST /upload_bundle?filename=x HTTP/1.1\r\n"));
    EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
    // A raw upload declares exactly the file's size and sends no framing.
    EXPECT_EQ(got.header("Content-Length"), "300000");
    EXPECT_TRUE(got.body == content);
    // Progress follows the file's bytes as they are read, ending at exactly 1.
    ASSERT_FALSE(progress.fractions.empty());
    // The fractions must never go down.
    EXPECT_TRUE(std::is_sorted(progress.fractions.begin(), progress.fractions.end()));
    EXPECT_EQ(progress.fractions.back(), 1.0);
}

TEST_F(Upload, EmptyFileDeclaresZeroAndReportsNothing) {
    RawServer server(RawServer::response(200, "OK", ""));
    const std::string path = writeFile(dir / "empty.raucb", "");
    Recorded raw, form;
    ASSERT_THAT(uploadRaw(ctx, client, server.url("/raw"), path, raw.callback()), IsOk());
    ASSERT_THAT(uploadForm(ctx, client, server.url("/form"), path, "application/x-tar", form.callback()), IsOk());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_EQ(requests[0].body, "");
    // The total is 236 bytes, which is the form framing alone for the 11-byte name "empty.raucb"
    // and "application/x-tar".
    EXPECT_EQ(requests[1].header("Content-Length"), std::to_string(138 + 13 + 17 + 68));
    // A zero-byte file reports no progress at all, neither 0 nor 1.
    EXPECT_THAT(raw.fractions, ElementsAre());
    EXPECT_THAT(form.fractions, ElementsAre());
}

TEST_F(Upload, FormProgressCountsOnlyTheFile) {
    RawServer server(RawServer::response(200, "OK", ""));
    const std::string path = writeFile(dir / "f.tar", std::string(200'000, 'f'));
    Recorded progress;
    ASSERT_THAT(uploadForm(ctx, client, server.url("/"), path, "application/x-tar", progress.callback()), IsOk());
    ASSERT_FALSE(progress.fractions.empty());
    // The first report comes after the prefix and some file bytes, not after the prefix alone: it is above 0
    // and the reports never pass 1 although the body is longer than the file.
    EXPECT_GT(progress.fractions.front(), 0.0);
    EXPECT_EQ(progress.fractions.back(), 1.0);
    EXPECT_TRUE(std::all_of(progress.fractions.begin(), progress.fractions.end(), [](double f) { return f <= 1.0; }));
}

// The total is 8 bytes. Reads of 4, 4 and then 2 bytes with an error give 0.5, then 1.0, then 10/8
// capped to 1.0. The partial read that fails still adds its 2 bytes to the count.
TEST(ProgressReader, ReportsCappedFractionsAndCountsPartialReads) {
    struct Source : Reader {
        int calls = 0;
        ReadResult read(std::span<char> buffer) override {
            ++calls;
            if (calls == 3) return {2, Error("disk error")};
            return {std::min<std::size_t>(buffer.size(), 4), std::nullopt};
        }
    } source;
    std::vector<double> seen;
    progressReader reader{.r = source, .total = 8, .read = 0, .onProgress = [&](double f) { seen.push_back(f); }};
    std::array<char, 16> buffer{};
    EXPECT_EQ(reader.Read(buffer).count, 4u);
    EXPECT_EQ(reader.Read(buffer).count, 4u);
    const ReadResult failed = reader.Read(buffer);
    EXPECT_EQ(failed.count, 2u);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message(), "disk error");
    EXPECT_EQ(reader.read, 10);
    EXPECT_THAT(seen, ElementsAre(0.5, 1.0, 1.0));

    // With a total of 0, no fraction is computed and nothing is reported.
    progressReader unknown{.r = source, .total = 0, .read = 0, .onProgress = [&](double f) { seen.push_back(f); }};
    seen.clear();
    (void)unknown.Read(buffer);
    EXPECT_THAT(seen, ElementsAre());
}

// Any status other than 200 fails, including 201. The message has the form "upload: <status>
// <reason>: <error text>".
TEST_F(Upload, StatusOtherThan200BecomesAnUploadError) {
    const std::string plain300(300, 'p');
    const std::string json300(300, 'j');
    struct Case {
        int status;
        std::string reason;
        std::string body;
        std::string message;
    };
    // A JSON error message is kept whole, even at 300 bytes. A plain body is trimmed and cut to
    // 200 bytes, so a body of only whitespace leaves nothing after the colon.
    const Case cases[] = {
        {500, "Internal Server Error", R"({"error":"disk full"})", "upload: 500 Internal Server Error: disk full"},
        {404, "Not Found", " \n\t ", "upload: 404 Not Found: "},
        {400, "Bad Request", plain300, "upload: 400 Bad Request: " + std::string(200, 'p') + "\u2026"},
        {413, "Payload Too Large", R"({"error":")" + json300 + R"("})", "upload: 413 Payload Too Large: " + json300},
        {201, "Created", "ok", "upload: 201 Created: ok"},
    };
    const std::string path = writeFile(dir / "x.tar", "data");
    for (const Case& c : cases) {
        RawServer server(RawServer::response(c.status, c.reason, c.body));
        EXPECT_THAT(uploadRaw(ctx, client, server.url("/"), path, {}), ErrorMessage(c.message)) << c.status;
    }
}

TEST(ErrorText, JsonErrorOrTrimmedCutText) {
    const std::string long300(300, 'a');
    struct Case {
        std::string answer;
        std::string text;
    };
    // The error text comes from an object's "error" key, matched case-insensitively, but only when
    // its value is a non-empty string. Anything else falls back to the raw text, trimmed of
    // Unicode whitespace and cut after 200 bytes with an ellipsis. A body of exactly 200 bytes
    // stays uncut.
    const Case cases[] = {
        {R"({"error":"disk full"})", "disk full"},
        {R"( {"Error":"case does not matter"} )", "case does not matter"},
        {R"({"error":")" + long300 + R"("})", long300},
        {R"({"error":""})", R"({"error":""})"},
        {R"({"error":42})", R"({"error":42})"},
        {R"(["error"])", R"(["error"])"},
        {"  \r\n plain words \t\n", "plain words"},
        {"\u00a0\u3000spaced\u2009", "spaced"},
        {"", ""},
        {long300, std::string(200, 'a') + "\u2026"},
        {std::string(200, 'b'), std::string(200, 'b')},
        // The cut counts bytes, so it may split a character: 199 ASCII bytes, then a 2-byte character.
        {std::string(199, 'c') + "\u00e9" + "tail", std::string(199, 'c') + "\xc3" + "\u2026"},
        {R"({"error":"first"} {"error":"second"})", R"({"error":"first"} {"error":"second"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorText(c.answer), c.text) << c.answer;
}

TEST_F(Upload, AnswerIsCappedAtOneMebibyte) {
    std::string big(maxAnswerBytes + 50'000, 'z');
    // Every 1000th byte becomes a digit that marks its position: byte 3000 becomes '3'. A dropped
    // or repeated chunk would therefore fail the comparison.
    for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('0' + (i / 1000) % 10);
    RawServer server(RawServer::response(200, "OK", big));
    const std::string path = writeFile(dir / "x.raucb", "data");
    const auto answer = uploadRaw(ctx, client, server.url("/"), path, {});
    ASSERT_THAT(answer, IsOk());
    // The returned answer stops at maxAnswerBytes, and the 50,000 bytes after it are dropped.
    EXPECT_EQ(answer->size(), maxAnswerBytes);
    EXPECT_TRUE(*answer == big.substr(0, maxAnswerBytes));
}

TEST_F(Upload, MissingFileFailsWithoutSending) {
    RawServer server(RawServer::response(200, "OK", ""));
    const std::string path = (dir / "gone.tar").string();
    EXPECT_THAT(uploadForm(ctx, client, server.url("/"), path, "application/x-tar", {}),
                ErrorMessage("open " + path + ": " + test::missingFileText()));
    EXPECT_THAT(uploadRaw(ctx, client, server.url("/"), path, {}),
                ErrorMessage("open " + path + ": " + test::missingFileText()));
    // Both upload forms fail on opening the file, before any request is made.
    EXPECT_TRUE(server.requests().empty());
}

TEST(Boundary, FreshSixtyHexDigitsEachTime) {
    const auto first = newBoundary();
    const auto second = newBoundary();
    ASSERT_THAT(first, IsOk());
    ASSERT_THAT(second, IsOk());
    // Each boundary is 60 lowercase hex digits, and two calls give different values.
    EXPECT_THAT(*first, test::MatchesRegex("[0-9a-f]{60}"));
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace kolvia::network
