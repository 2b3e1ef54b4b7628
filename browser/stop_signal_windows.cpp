#include <windows.h>

#include <memory>
#include <thread>

#include "browser/stop_signal.h"

namespace kolvia::browser {
namespace {

// Set once, before any event can come, and never freed: an event may still arrive while the process ends.
const std::function<void()>* stopRequested = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            (*stopRequested)();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            (*stopRequested)();
            // The system ends the process as soon as this returns; the program ends itself well before.
            ::Sleep(5'000);
            return TRUE;
        default:
            return FALSE;
    }
}

LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            (*stopRequested)();
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            if (wParam != FALSE) (*stopRequested)();
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// A window that is never shown, so that the requests a program without a console gets reach this one: taskkill
// without /F sends WM_CLOSE to a process's top-level windows, and the end of the user's session sends
// WM_ENDSESSION. Without a desktop to make it on, there is none, and only the console's events remain.
void serveStopWindow() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW type{};
    type.lpfnWndProc = onWindowMessage;
    type.hInstance = instance;
    type.lpszClassName = L"KolviaFinderStop";
    if (::RegisterClassW(&type) == 0) return;
    const HWND window = ::CreateWindowExW(0, type.lpszClassName, L"Kolvia Finder", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                          nullptr, instance, nullptr);
    if (window == nullptr) return;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

}  // namespace

void watchStopRequests(std::function<void()> onStop) {
    stopRequested = new std::function<void()>(std::move(onStop));
    // A process started in a new process group has Ctrl-C switched off; it must still end the program.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    std::thread(serveStopWindow).detach();
}

}  // namespace kolvia::browser
