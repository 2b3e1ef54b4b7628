/*
 * Builds the page's JSON for one release in the field order of the header; HasChecksum is left
 * out.
 */
#include "releases/release.h"

namespace kolvia::releases {

json::OrderedJson toJson(const Release& release) {
    json::OrderedJson out = json::OrderedJson::object();
    out["type"] = release.Type;
    out["kind"] = release.Kind;
    out["version"] = release.Version;
    out["name"] = release.Name;
    out["url"] = release.URL;
    out["size"] = release.Size;
    return out;
}

}  // namespace kolvia::releases
