#pragma once
// Serves the page tree embedded in the program under kolvia://app/ and keeps the view on it.

#include "core/error.h"
#include "shell/gtk.h"

namespace kolvia::shell {

// Registers the app scheme on context: answered from the GResource page tree, secure (so the page is a secure
// context with local storage) and CORS-enabled (so Vite's module scripts with crossorigin load).
void registerPageScheme(WebKitWebContext* context);

// Lets only the embedded page load in view: navigation elsewhere and new windows are refused and logged.
void confinePage(WebKitWebView* view);

// Ok when the program's GResource holds the page tree's start page; the error names what is missing.
Status checkPageTree();

}  // namespace kolvia::shell
