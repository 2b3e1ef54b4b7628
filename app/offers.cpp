#include "app/offers.h"

#include <algorithm>
#include <array>
#include <optional>

namespace kolvia::app {
namespace {

// The characters a script's String.prototype.trim() removes. The page trims with it, so the program must
// remove exactly these too (the no-break space and the byte-order mark, but not U+0085).
constexpr std::array<char32_t, 14> scriptWhiteSpace{0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,
                                                    0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};

bool isScriptWhiteSpace(char32_t c) {
    if (c >= 0x2000 && c <= 0x200A) return true;
    return std::find(scriptWhiteSpace.begin(), scriptWhiteSpace.end(), c) != scriptWhiteSpace.end();
}

// The code point encoded by exactly the bytes of text, or nullopt when they are not one well-formed UTF-8
// sequence. An overlong form is refused: the page would see a replacement character there, not a blank.
std::optional<char32_t> decodeOne(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        length = 1;
        c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() != length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte & 0x3F);
    }
    constexpr std::array<char32_t, 5> smallestOfLength{0, 0, 0x80, 0x800, 0x10000};
    if (c < smallestOfLength[length]) return std::nullopt;
    return c;
}

// Length of the white-space character at the start of text, 0 when there is none.
std::size_t leadingSpace(std::string_view text) {
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const auto c = decodeOne(text.substr(0, length));
        if (c) return isScriptWhiteSpace(*c) ? length : 0;
    }
    return 0;
}

// Length of the white-space character at the end of text, 0 when there is none.
std::size_t trailingSpace(std::string_view text) {
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const auto c = decodeOne(text.substr(text.size() - length));
        if (c) return isScriptWhiteSpace(*c) ? length : 0;
    }
    return 0;
}

std::string_view trimScriptWhiteSpace(std::string_view text) {
    while (const std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (const std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Takes the run of ASCII digits at the start of text; nullopt when there is none. Leading zeros are dropped.
std::optional<std::string> takeNumber(std::string_view& text) {
    std::size_t length = 0;
    while (length < text.size() && isDigit(text[length])) ++length;
    if (length == 0) return std::nullopt;
    std::string_view digits = text.substr(0, length);
    text.remove_prefix(length);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return std::string(digits);
}

bool takeDot(std::string_view& text) {
    if (text.empty() || text.front() != '.') return false;
    text.remove_prefix(1);
    return true;
}

// Digit texts without leading zeros compare by length first, then digit by digit.
int compareNumbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

Offer offer(const releases::Release& release) {
    return Offer{.outcome = Outcome::Offer, .release = release};
}
Offer upToDate() {
    return Offer{.outcome = Outcome::UpToDate, .release = std::nullopt};
}

// A missing release means the list cannot tell, which is not the same as being up to date.
Offer compareWith(const releases::Release* release, const VersionTriple& triple) {
    if (release == nullptr) return Offer{};
    return isNewer(*release, triple) ? offer(*release) : upToDate();
}

}  // namespace

std::optional<VersionTriple> parseVersion(std::string_view text) {
    text = trimScriptWhiteSpace(text);
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    VersionTriple triple;
    auto major = takeNumber(text);
    if (!major || !takeDot(text)) return std::nullopt;
    auto minor = takeNumber(text);
    if (!minor || !takeDot(text)) return std::nullopt;
    auto patch = takeNumber(text);
    if (!patch) return std::nullopt;
    // Whatever follows the third number (a suffix, a fourth number) takes no part.
    return VersionTriple{.major = std::move(*major), .minor = std::move(*minor), .patch = std::move(*patch)};
}

int compareVersions(const VersionTriple& a, const VersionTriple& b) {
    if (const int order = compareNumbers(a.major, b.major)) return order;
    if (const int order = compareNumbers(a.minor, b.minor)) return order;
    return compareNumbers(a.patch, b.patch);
}

bool isNewer(const releases::Release& release, const VersionTriple& triple) {
    const auto version = parseVersion(release.Version);
    return version && compareVersions(*version, triple) > 0;
}

const releases::Release* findRelease(const std::vector<releases::Release>& releases, std::string_view type,
                                     std::string_view kind) {
    for (const releases::Release& release : releases) {
        if (release.Type == type && release.Kind == kind) return &release;
    }
    return nullptr;
}

bool isImageMove(const releases::Release& release) {
    return release.Kind == "halvoimg";
}

Offer offerFor(const network::Device& device, const std::vector<releases::Release>& releases) {
    const auto triple = parseVersion(device.Version);
    if (!triple) return Offer{};

    if (device.Type == "Lumox") return compareWith(findRelease(releases, "Lumox", "lumox"), *triple);
    // Every other type follows the Halvo rules, as the page does.
    if (device.OSImage == "ab" || compareNumbers(triple->major, "2") >= 0) {
        return compareWith(findRelease(releases, "Halvo", "raucb"), *triple);
    }

    const releases::Release* tar = findRelease(releases, "Halvo", "tar");
    if (tar == nullptr) return Offer{};
    if (isNewer(*tar, *triple)) return offer(*tar);
    // Without an image flavour the device cannot say which image it runs.
    if (device.OSImage.empty()) return Offer{};

    const releases::Release* image = findRelease(releases, "Halvo", "halvoimg");
    return image == nullptr ? upToDate() : offer(*image);
}

std::string offerText(const Offer& offer) {
    switch (offer.outcome) {
        case Outcome::Offer:
            if (!offer.release) return {};
            return (isImageMove(*offer.release) ? "Move to Halvo " : "Update to ") + offer.release->Version;
        case Outcome::UpToDate:
            return "Up to date";
        case Outcome::Unknown:
            return {};
    }
    return {};
}

}  // namespace kolvia::app
