// An .exe with the resources every shipped .exe gets, and nothing else: its exit status is the ANSI code page
// the system gave it, which the manifest's activeCodePage decides.
#include <windows.h>

int main() {
    return static_cast<int>(::GetACP());
}
