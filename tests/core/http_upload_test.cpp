/*
 * Tests how the blocking client sends request bodies: streamed bodies of known length, text bodies
 * and no body at all. It also covers a stream that gives more or fewer bytes than it declared, and
 * a stream that fails. The fixture's server records what arrived for each POST, PUT or PATCH to
 * /upload, and tests read that record through uploads() to check the headers and bytes as the
 * server saw them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/http/client.h"
#include "core/quote.h"
#include "tests/core/http_test_server.h"
#include "tests/support/http_server.h"
#include "tests/support/result_matchers.h"
#include "tests/support/scoped_env.h"

namespace kolvia::http {
namespace {

using test::ErrorIs;
using test::ErrorMessage;
using test::IsOk;
using test::ScopedEnv;
using test::TestHttpServer;

// What the server saw of one upload.
struct Upload {
    std::string method;
    std::string body;
    // Header values as received; empty when the header was absent.
    std::string contentLength;
    std::string contentType;
    bool chunked = false;
    // Whether the request carried an Expect header at all.
    bool expect = false;
};

// A source that hands out `content` in pieces of at most `piece` bytes, then `extra` more bytes.
StreamedBody source(std::int64_t declared, std::string content, std::size_t piece = 7777) {
    // Offset and content sit behind shared pointers so every copy of the read function advances
    // the same position.
    auto offset = std::make_shared<std::size_t>(0);
    auto data = std::make_shared<std::string>(std::move(content));
    return StreamedBody{
        .length = declared,
        .read = [offset, data, piece](std::span<char> buffer) -> Result<std::size_t> {
            // Each call gives the smallest of the buffer size, the piece size and what is left,
            // and 0 once all content is gone: 10 bytes read into a 4-byte buffer come out as 4, 4,
            // 2, then 0.
            const std::size_t n = std::min({buffer.size(), piece, data->size() - *offset});
            std::copy_n(data->data() + *offset, n, buffer.data());
            *offset += n;
            return n;
        },
    };
}

// Letters step by 7 through a cycle of 26, shifted once more every 251 bytes, so a chunk sent
// twice or out of place shows as a difference: byte 251 is 'q' where the plain cycle would give
// 'p'.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

class HttpUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Handlers run on the server's threads, so each record is added under mu_; the reply is
        // the body's size, which the test compares with what it sent.
        server_ = std::make_unique<TestHttpServer>([this](httplib::Server& s) {
            const auto record = [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mu_);
                uploads_.push_back(Upload{
                    req.method, req.body, req.get_header_value("Content-Length"), req.get_header_value("Content-Type"),
                    req.get_header_value("Transfer-Encoding") == "chunked", req.has_header("Expect")});
                res.set_content(std::to_string(req.body.size()), "text/plain");
            };
            s.Post("/upload", record);
            s.Put("/upload", record);
            s.Patch("/upload", record);
        });
    }

    // Returns a copy taken under the lock, so callers read it without racing requests still
    // arriving.
    std::vector<Upload> uploads() {
        std::lock_guard lock(mu_);
        return uploads_;
    }

    ScopedEnv env_{ScopedEnv::withoutHttpSettings()};
    std::mutex mu_;
    std::vector<Upload> uploads_;
    // Declared last so it is destroyed first, stopping the handlers before the vector and mutex
    // they use go away.
    std::unique_ptr<TestHttpServer> server_;
};

TEST_F(HttpUploadTest, StreamedBodyArrivesWithExactLengthForAnyMethod) {
    Client client;
    // Three MiB and 17 bytes, over 400 pieces of 7777 bytes with the last one short.
    const std::string content = pattern(3 * 1024 * 1024 + 17);
    for (const std::string method : {"POST", "PUT", "PATCH"}) {
        SCOPED_TRACE(method);
        Request request{.method = method, .url = server_->url("/upload")};
        request.headers = {{"Content-Type", "application/octet-stream"}};
        request.streamedBody = source(static_cast<std::int64_t>(content.size()), content);
        auto response = client.fetch(Context::background(), request);
        ASSERT_THAT(response, IsOk());
        EXPECT_EQ(response->body, std::to_string(content.size()));
    }
    const auto seen = uploads();
    ASSERT_EQ(seen.size(), 3u);
    for (const Upload& upload : seen) {
        EXPECT_EQ(upload.contentLength, std::to_string(content.size()));
        // A declared length must go out as Content-Length, with neither chunked encoding nor an
        // Expect header.
        EXPECT_FALSE(upload.chunked);
        EXPECT_FALSE(upload.expect);
        EXPECT_EQ(upload.contentType, "application/octet-stream");
        // Compared through EXPECT_TRUE so a failure does not print megabytes of body.
        EXPECT_TRUE(upload.body == content) << "the body differs from what the source gave";
    }
    // The server saw the methods in the order they were sent.
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[2].method, "PATCH");
}

// A 7-byte text body, a streamed body declaring 0, and no body at all; each must still carry a
// Content-Length.
TEST_F(HttpUploadTest, TextBodyAndEmptyBodiesAreSentWithTheirLength) {
    Client client;
    ASSERT_THAT(client.fetch(Context::background(),
                             Request{.method = "POST", .url = server_->url("/upload"), .body = R"({"a":1})"}),
                IsOk());
    ASSERT_THAT(client.fetch(Context::background(),
                             Request{.method = "PUT", .url = server_->url("/upload"), .streamedBody = source(0, "")}),
                IsOk());
    ASSERT_THAT(client.fetch(Context::background(), Request{.method = "POST", .url = server_->url("/upload")}), IsOk());
    const auto seen = uploads();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].contentLength, "7");
    // No type unless the caller gives one; not the form type some clients add on their own.
    EXPECT_EQ(seen[0].contentType, "");
    EXPECT_EQ(seen[1].contentLength, "0");
    EXPECT_EQ(seen[2].contentLength, "0");
}

struct MismatchCase {
    const char* name;
    // declared is the length the StreamedBody claims, actual the bytes the source really has,
    // piece the most it gives per read.
    std::int64_t declared;
    std::size_t actual;
    std::size_t piece;
};

class HttpUploadMismatchTest : public HttpUploadTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(HttpUploadMismatchTest, FailsBeforeTheServerGetsAWholeRequest) {
    const MismatchCase& c = GetParam();
    Client client;
    const std::string url = server_->url("/upload");
    // PUT, so the expected error begins with "Put" and the quoted URL, then names both lengths.
    Request request{.method = "PUT", .url = url, .streamedBody = source(c.declared, pattern(c.actual), c.piece)};
    auto response = client.fetch(Context::background(), request);
    EXPECT_THAT(response, ErrorMessage(fmt::format("Put {}: http: ContentLength={} with Body length {}", quote(url),
                                                   c.declared, c.actual)));
    // The server records only requests it received in full, so an empty record shows the client
    // stopped before the body was complete.
    EXPECT_TRUE(uploads().empty()) << "the server received a complete request";
}

// Covers too few bytes, none at all, one byte too many, 500 too many with a piece large enough to
// offer all 1500 at once, and 3 bytes for a declared length of 0.
INSTANTIATE_TEST_SUITE_P(Cases, HttpUploadMismatchTest,
                         ::testing::Values(MismatchCase{"short_source", 100000, 60000, 7777},
                                           MismatchCase{"empty_source", 10, 0, 7777},
                                           MismatchCase{"long_source", 100000, 100001, 7777},
                                           MismatchCase{"long_source_in_one_piece", 1000, 1500, 100000},
                                           MismatchCase{"source_for_empty_body", 0, 3, 7777}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(HttpUploadTest, SourceFailureIsReturnedWithTheRequestPrefix) {
    Client client;
    const std::string url = server_->url("/upload");
    int calls = 0;
    Request request{.method = "POST", .url = url};
    // Declares 1 MiB but fails on the third read, after at most 2000 bytes, so the body never
    // completes.
    request.streamedBody = StreamedBody{
        .length = 1 << 20,
        .read = [&](std::span<char> buffer) -> Result<std::size_t> {
            // The source wraps its own error with a context, which must come back behind the
            // request prefix.
            if (++calls == 3) return fail(Error::cancelled().wrap("reading the image"));
            std::fill(buffer.begin(), buffer.end(), 'x');
            return std::min<std::size_t>(buffer.size(), 1000);
        },
    };
    auto response = client.fetch(Context::background(), request);
    EXPECT_THAT(response, ErrorMessage("Post " + quote(url) + ": reading the image: context canceled"));
    // The cancelled code survives both the source's wrap and the client's prefix.
    EXPECT_THAT(response, ErrorIs(ErrorCode::Cancelled));
    EXPECT_TRUE(uploads().empty());
}

}  // namespace
}  // namespace kolvia::http
