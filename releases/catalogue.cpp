#include "releases/catalogue.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/quote.h"
#include "releases/checksum.h"
#include "releases/sources.h"

namespace kolvia::releases {
namespace {

// A listing is a few kilobytes; this only keeps a misbehaving server from filling memory.
constexpr std::size_t maxListingBytes = std::size_t{16} << 20;
// Each file of a listing is four values (the item and its three members), so this admits 25,000 files: a hundred
// times what the server holds, and far from what [{},{},...] in 16 MiB would otherwise build (some 400 MB).
constexpr json::Limits listingLimits{
    .maxDepth = 64,
    .maxValues = 100'000,
    .maxBytes = std::size_t{16} << 20,
};

Status readEntry(const json::Json& item, entry& out) {
    if (item.is_null()) return {};
    if (!item.is_object()) return fail("json: cannot unmarshal {} into value of type entry", json::typeName(item));
    TRY(json::read(item, "name", out.Name));
    TRY(json::read(item, "size", out.Size));
    TRY(json::read(item, "is_dir", out.IsDir));
    return {};
}

const Source* listedSourceOf(std::string_view deviceType) {
    for (const std::string_view kind : kinds) {
        const Source* source = sourceOf(kind);
        if (source->devType == deviceType) return source;
    }
    return nullptr;
}

}  // namespace

Result<std::vector<entry>> parseListing(std::string_view body) {
    const json::Json value = TRY(json::parseFirstValue(body, listingLimits));
    std::vector<entry> listing;
    if (value.is_null()) return listing;
    if (!value.is_array()) return fail("json: cannot unmarshal {} into value of type []entry", json::typeName(value));
    listing.reserve(value.size());
    for (const json::Json& item : value) {
        entry e;
        TRY(readEntry(item, e));
        listing.push_back(std::move(e));
    }
    return listing;
}

std::optional<Release> newest(std::string_view kind, const std::vector<entry>& listing) {
    const Source* source = sourceOf(kind);
    if (source == nullptr) return std::nullopt;
    std::optional<Release> best;
    VersionNumbers bestNumbers{};
    for (const entry& item : listing) {
        if (item.IsDir) continue;
        const std::optional<VersionNumbers> numbers = source->file->match(item.Name);
        if (!numbers) continue;
        // Strictly greater only: among equal versions the one listed first stays.
        if (best && !(*numbers > bestNumbers)) continue;
        bestNumbers = *numbers;
        best = Release{
            .Type = std::string(source->devType),
            .Kind = std::string(source->kind),
            .Version = fmt::format("{}.{}.{}", (*numbers)[0], (*numbers)[1], (*numbers)[2]),
            .Name = item.Name,
            .URL = source->base() + item.Name,
            .Size = item.Size,
        };
    }
    if (best) best->HasChecksum = listsChecksumOf(listing, best->Name);
    return best;
}

Result<std::vector<Release>> Latest(const Context& ctx, const http::Client& client, std::string_view deviceType) {
    // All kinds of one device type share one directory, so one listing serves them all.
    const Source* listed = listedSourceOf(deviceType);
    if (listed == nullptr) return fail("no releases for device type {}", quote(deviceType));
    const std::string url = listed->base();

    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers.emplace_back("Accept", "application/json");
    // Only the first JSON value counts, so a server that keeps the body open after it still answers in time.
    request.bodyEnd = http::BodyEnd::FirstJsonValue;

    std::string body;
    const http::ResponseHandler handler{
        .head = [&](const http::ResponseHead& head) -> Status {
            // A failed listing's body is never decoded, so it is not read either.
            if (head.status != 200) return fail("{}: {}", url, head.statusText());
            return {};
        },
        .body = [&](std::string_view chunk) -> Status {
            if (body.size() + chunk.size() > maxListingBytes) {
                return fail("{}: listing larger than {} bytes", url, maxListingBytes);
            }
            body.append(chunk);
            return {};
        },
    };
    TRY(client.send(ctx, request, handler));

    const std::vector<entry> listing = TRY_WRAP(parseListing(body), "{}: decoding listing", url);
    std::vector<Release> result;
    for (const std::string_view kind : kinds) {
        if (sourceOf(kind)->devType != deviceType) continue;
        if (std::optional<Release> release = newest(kind, listing)) result.push_back(std::move(*release));
    }
    return result;
}

}  // namespace kolvia::releases
