// kolvia-finder: the windowed program. The page tree is compiled into the binary as a GResource.
#include "shell/run.h"

extern "C" GResource* kolvia_page_get_resource(void);

int main() {
    return kolvia::shell::runProgram(kolvia_page_get_resource());
}
