#pragma once
// The one gate to GTK 4 and WebKitGTK: no other file of the program includes their headers. It also holds the
// owner type for GObjects, so that every reference the shell takes is dropped on every way out.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <utility>

namespace kolvia::shell {

// Owns one reference to a GObject (or any type with a ref-counting pair given as Ref/Unref). Move-only.
// GObjectPtr<T>::adopt takes over a reference the caller already holds (the result of a *_new function);
// GObjectPtr<T>::ref takes a new one (for a pointer borrowed from a signal or a getter).
template <typename T, auto Unref = g_object_unref, auto Ref = g_object_ref>
class GObjectPtr {
public:
    GObjectPtr() = default;
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    static GObjectPtr ref(T* object) { return GObjectPtr(object ? static_cast<T*>(Ref(object)) : nullptr); }

    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller.
    T* release() { return std::exchange(object_, nullptr); }

private:
    explicit GObjectPtr(T* object) : object_(object) {}
    void reset(T* object) {
        if (object_ != nullptr) Unref(object_);
        object_ = object;
    }
    T* object_ = nullptr;
};

// GLib's boxed and ref-counted types that are not GObjects.
inline void unrefBytes(GBytes* bytes) {
    g_bytes_unref(bytes);
}
inline GBytes* refBytes(GBytes* bytes) {
    return g_bytes_ref(bytes);
}
using BytesPtr = GObjectPtr<GBytes, unrefBytes, refBytes>;

inline void unrefReply(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_unref(reply);
}
inline WebKitScriptMessageReply* refReply(WebKitScriptMessageReply* reply) {
    return webkit_script_message_reply_ref(reply);
}
using ReplyPtr = GObjectPtr<WebKitScriptMessageReply, unrefReply, refReply>;

inline void unrefHeaders(SoupMessageHeaders* headers) {
    soup_message_headers_unref(headers);
}
inline SoupMessageHeaders* refHeaders(SoupMessageHeaders* headers) {
    return soup_message_headers_ref(headers);
}
using HeadersPtr = GObjectPtr<SoupMessageHeaders, unrefHeaders, refHeaders>;

// A GError the shell owns; free on every way out.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
// A string GLib allocated.
struct GFree {
    void operator()(void* p) const { g_free(p); }
};

}  // namespace kolvia::shell
