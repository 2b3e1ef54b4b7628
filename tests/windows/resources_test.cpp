// Reads the resources of the built .exe files with the system's own calls, as Explorer and the loader do.
#include <windows.h>
// windows.h first: the version calls need its types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <winver.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/wide_text_windows.h"

namespace kolvia {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Splits KOLVIA_CHECKED_EXES at each '|'. For "a|b": bar=1 gives "Z:a", start=2; find gives npos,
// clamped to 3, gives "Z:b", start=4 and the loop ends. An empty list, or a trailing '|', yields
// the entry "Z:" alone.
std::vector<std::string> checkedExecutables() {
    std::vector<std::string> paths;
    std::string all = KOLVIA_CHECKED_EXES;
    for (std::size_t start = 0; start <= all.size();) {
        const std::size_t bar = std::min(all.find('|', start), all.size());
        // ctest gives Unix paths; Wine shows the Unix root as drive Z:.
        paths.push_back("Z:" + all.substr(start, bar - start));
        start = bar + 1;
    }
    return paths;
}

// Returns an empty string when the resource is missing or cannot be locked. The tests take empty
// to mean absent.
std::string bytesOf(HMODULE module, const wchar_t* name, const wchar_t* type) {
    const HRSRC found = ::FindResourceW(module, name, type);
    if (found == nullptr) return {};
    const HGLOBAL loaded = ::LoadResource(module, found);
    const auto* data = static_cast<const char*>(::LockResource(loaded));
    return data == nullptr ? std::string() : std::string(data, ::SizeofResource(module, found));
}

// Copies two bytes in the host's order. On x86 Windows that is the little-endian order of the icon
// and PE formats read here.
std::uint16_t u16(const std::string& bytes, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Big-endian, as PNG stores its numbers: bytes 00 00 01 00 give 256.
std::uint32_t u32be(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<unsigned char>(bytes[at + 3]);
}

class ResourcesTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Loaded as a data file and image resource, so the resources can be read without running
        // the exe's code. A failed ASSERT in SetUp skips the test body.
        module_ = ::LoadLibraryExW(toWide(GetParam()).c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << GetParam();
    }
    void TearDown() override {
        if (module_ != nullptr) ::FreeLibrary(module_);
    }

    // Reads from version_, which only VersionBlockCarriesTheProductsStrings fills, so it must be
    // called after that. Its "000004b0" matches the translation pair that test checks. length
    // counts the terminating null, hence length - 1.
    std::string versionString(const std::wstring& name) const {
        void* value = nullptr;
        UINT length = 0;
        const std::wstring path = L"\\StringFileInfo\\000004b0\\" + name;
        if (!::VerQueryValueW(version_.data(), path.c_str(), &value, &length) || length == 0) return "<none>";
        return fromWide(std::wstring_view(static_cast<const wchar_t*>(value), length - 1));
    }

    HMODULE module_ = nullptr;
    std::vector<char> version_;
};

TEST_P(ResourcesTest, ManifestNamesTheProductTheSystemsAndTheSettings) {
    // Resource 1 of type 24 is the application manifest the loader reads.
    const std::string manifest = bytesOf(module_, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_FALSE(manifest.empty());
    std::string name, version;
    ASSERT_TRUE(RE2::PartialMatch(
        manifest, R"re(<assemblyIdentity type="win32" name="([^"]*)" version="([^"]*)" processorArchitecture="\*"/>)re",
        &name, &version));
    // ends_with allows a prefix in front of the product's name.
    EXPECT_TRUE(name.ends_with("Kolvia Finder")) << name;
    EXPECT_EQ(version, "1.10.0.0");
    // Each of the four GUIDs must appear as its own supportedOS element.
    for (const char* id : {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"}) {
        EXPECT_THAT(manifest, HasSubstr(std::string("<supportedOS Id=\"") + id + "\"/>"));
    }
    EXPECT_THAT(manifest, HasSubstr(">true</dpiAware>"));
    EXPECT_THAT(manifest, HasSubstr(">permonitorv2,system</dpiAwareness>"));
    EXPECT_THAT(manifest, HasSubstr(">UTF-8</activeCodePage>"));
    EXPECT_THAT(manifest, HasSubstr(">true</longPathAware>"));
    EXPECT_THAT(manifest, HasSubstr(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"));
    // The \s+ lets a line break sit between version and processorArchitecture.
    EXPECT_TRUE(RE2::PartialMatch(manifest,
                                  R"(<assemblyIdentity type="win32" name="Microsoft\.Windows\.Common-Controls" )"
                                  R"(version="6\.0\.0\.0"\s+processorArchitecture="\*" )"
                                  R"(publicKeyToken="6595b64144ccf1df" language="\*"/>)"));
}

TEST_P(ResourcesTest, IconGroupHoldsSixRgbPngImages) {
    // The group starts with a 6-byte header (reserved, type, count), followed by 14-byte entries.
    // Six entries give 6 + 84 = 90 bytes.
    const std::string group = bytesOf(module_, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_GE(group.size(), 6u);
    ASSERT_EQ(u16(group, 2), 1) << "an icon group";
    ASSERT_EQ(u16(group, 4), 6);
    ASSERT_EQ(group.size(), 6u + 6 * 14);
    std::vector<int> sizes;
    std::vector<int> ids;
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t entry = 6 + i * 14;
        // A width byte of 0 stands for 256. For example, a byte 0x30 gives 48.
        const int size = static_cast<unsigned char>(group[entry]) == 0 ? 256 : static_cast<unsigned char>(group[entry]);
        sizes.push_back(size);
        EXPECT_EQ(u16(group, entry + 6), 32) << "bits per pixel of the " << size << " image";
        const int id = u16(group, entry + 12);
        ids.push_back(id);

        const std::string image = bytesOf(module_, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));  // RT_ICON
        // The 33 bytes are the 8-byte signature plus the IHDR chunk (4 length, 4 type, 13 data, 4
        // CRC). The width sits at byte 16, the bit depth at 24 and the colour type at 25.
        ASSERT_GE(image.size(), 33u);
        EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        // Only the width is compared to the group's size, not the height at byte 20.
        EXPECT_EQ(u32be(image, 16), static_cast<std::uint32_t>(size));
        EXPECT_EQ(image[24], 8) << "bit depth";
        EXPECT_EQ(image[25], 2) << "colour type 2: RGB without alpha";
    }
    EXPECT_THAT(sizes, ElementsAre(256, 128, 64, 48, 32, 16));
    EXPECT_THAT(ids, ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST_P(ResourcesTest, VersionBlockCarriesTheProductsStrings) {
    const std::wstring path = toWide(GetParam());
    DWORD ignored = 0;
    // Fills version_ for versionString() below. Its size is taken first so the buffer fits the
    // whole block.
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    version_.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, version_.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(version_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // (1 << 16) | 10 is 0x0001000A, version 1.10. With the low word at 0 the file version reads
    // 1.10.0.0.
    EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 10u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    WORD* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueW(version_.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                                 &length));
    // 4 bytes hold exactly one language/code-page pair.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 0x04b0);

    EXPECT_EQ(versionString(L"Comments"), "Finds Kolvia devices on the local network");
    EXPECT_EQ(versionString(L"FileDescription"), "Kolvia Finder");
    EXPECT_EQ(versionString(L"ProductName"), "Kolvia Finder");
    EXPECT_EQ(versionString(L"ProductVersion"), "1.10.0");
    EXPECT_EQ(versionString(L"CompanyName"), KOLVIA_COMPANY_NAME);
    EXPECT_EQ(versionString(L"LegalCopyright"), KOLVIA_LEGAL_COPYRIGHT);
}

TEST_P(ResourcesTest, RunsOnWindows7AndLater) {
    std::ifstream in(GetParam(), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Makes the read at 0x3C lie inside the file.
    ASSERT_GT(file.size(), 0x200u);
    std::uint32_t pe = 0;
    std::memcpy(&pe, file.data() + 0x3C, sizeof pe);
    ASSERT_EQ(file.substr(pe, 4), std::string("PE\0\0", 4));
    // The optional header follows the 4-byte signature and the 20-byte file header. Its fields at
    // +40/+42 and +48/+50 are the OS and subsystem versions, both required to be 6.1.
    const std::size_t optional = pe + 4 + 20;
    EXPECT_EQ(u16(file, optional), 0x20b) << "PE32+, x86-64";
    EXPECT_EQ(u16(file, optional + 40), 6) << "major OS version";
    EXPECT_EQ(u16(file, optional + 42), 1) << "minor OS version";
    EXPECT_EQ(u16(file, optional + 48), 6) << "major subsystem version";
    EXPECT_EQ(u16(file, optional + 50), 1) << "minor subsystem version";
}

// One run of each test per path. The list is built when the program starts, before any test runs.
INSTANTIATE_TEST_SUITE_P(ShippedExecutables, ResourcesTest, ::testing::ValuesIn(checkedExecutables()));

// The manifest's activeCodePage makes the program's ANSI code page UTF-8.
TEST(ResourcesProbe, RunsWithUtf8AsItsCodePage) {
    std::wstring command = L"\"" + toWide(std::string("Z:") + KOLVIA_PROBE_EXE) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    // The probe's exit status is its GetACP() result.
    ASSERT_EQ(::WaitForSingleObject(process.hProcess, 60'000), WAIT_OBJECT_0);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // 65001 is the code page number of UTF-8.
    EXPECT_EQ(status, 65001u);
}

}  // namespace
}  // namespace kolvia
