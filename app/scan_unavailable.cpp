// Stand-in until the network scan is part of the build.
#include "app/app.h"

namespace kolvia::app {

Result<std::vector<network::Device>> App::Scan(std::string_view) { return fail("scanning is not available in this build yet"); }

void App::CancelScan() {}

}  // namespace kolvia::app
