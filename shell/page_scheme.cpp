/*
 * Serves the compiled-in page tree over the program's own URI scheme and keeps the web view
 * confined to it. registerPageScheme hooks servePage into a web context; servePage maps each
 * request path to a GResource path and answers with its bytes, content type and security headers,
 * or with an error. confinePage hooks decidePolicy on a view, which lets it navigate only to app
 * URIs and never open new windows. checkPageTree reports whether the start page is compiled in.
 */
#include "shell/page_scheme.h"

#include <memory>
#include <string>

#include "bridge/message.h"
#include "bridge/url_policy.h"
#include "core/log.h"
#include "core/quote.h"

namespace kolvia::shell {
using namespace kolvia::bridge;
namespace {

// Every refusal finishes the request as G_IO_ERROR_NOT_FOUND carrying the given message.
void refuse(WebKitURISchemeRequest* request, const std::string& why) {
    std::unique_ptr<GError, GErrorFree> error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The same refusal text is used for a foreign URI, an unmapped path and a missing resource, so the
// page cannot tell which check failed.
void servePage(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!isAppURI(uri)) {
        refuse(request, "not part of the program's page: " + quote(uri));
        return;
    }
    const auto path = pageResourcePath(webkit_uri_scheme_request_get_path(request));
    if (!path) {
        refuse(request, "not part of the program's page: " + quote(uri));
        return;
    }
    GError* raw = nullptr;
    // The lookup returns a new GBytes reference, or null with raw set, which is freed on that
    // path.
    auto bytes = BytesPtr::adopt(g_resources_lookup_data(path->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw));
    if (!bytes) {
        std::unique_ptr<GError, GErrorFree> error(raw);
        refuse(request, "not part of the program's page: " + quote(uri));
        return;
    }
    const std::string type(contentTypeFor(*path));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // Set together with Content-Type: WebKit takes the headers as given and would drop the type otherwise.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                contentSecurityPolicy(PageConnects::Nowhere).c_str());
    // nosniff keeps WebKit from guessing a type other than the one sent.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Returning TRUE tells WebKit the decision has been made here.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Only app URIs may load in the view; a null URI is refused and logged as an empty
            // quote.
            if (uri != nullptr && isAppURI(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                logf("refusing to navigate to {}", quote(uri == nullptr ? "" : uri));
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        // Every request for a new window is ignored, whatever its URI.
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            logf("refusing to open a new window for {}", quote(uri == nullptr ? "" : uri));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            break;
    }
    // FALSE leaves response decisions to WebKit's default handling.
    return FALSE;  // responses: only the app scheme and CSP-allowed data: ever reach this point
}

}  // namespace

void registerPageScheme(WebKitWebContext* context) {
    const std::string scheme(appScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), servePage, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Registered as secure and CORS-enabled, so WebKit treats the scheme as a secure origin and
    // lets requests within it pass the CORS checks.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void confinePage(WebKitWebView* view) {
    // The handler keeps no state, so it needs no user data.
    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
}

// Checks only that index.html under pageResourceRoot is in the registered resources, which
// confirms the page tree was linked in.
Status checkPageTree() {
    const std::string start = std::string(pageResourceRoot) + "/index.html";
    GError* raw = nullptr;
    if (!g_resources_get_info(start.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, &raw)) {
        std::unique_ptr<GError, GErrorFree> error(raw);
        return fail("the page tree is missing from the program: {}", error->message);
    }
    return {};
}

}  // namespace kolvia::shell
