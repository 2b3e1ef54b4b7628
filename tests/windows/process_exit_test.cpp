// A process ends while the deadline timer's thread is busy. On Windows, exit() runs the destructors of statics while
// holding the C runtime's lock; a destructor that joined the timer's thread there would wait for ever once that
// thread needs the lock too.
#include <windows.h>
// windows.h first: the process calls need its types.
#include <gtest/gtest.h>

#include <string>

#include "core/wide_text_windows.h"

namespace kolvia {
namespace {

TEST(ProcessExit, EndsWhileTheDeadlineTimersThreadIsBusy) {
    std::string probe = "Z:";  // ctest gives Unix paths; Wine shows the Unix root as drive Z:
    probe += KOLVIA_EXIT_PROBE_EXE;
    std::wstring command = L"\"" + toWide(probe) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    const DWORD waited = ::WaitForSingleObject(process.hProcess, 20'000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 99);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the probe did not end within 20 s";
    EXPECT_EQ(status, 0u);
}

}  // namespace
}  // namespace kolvia
