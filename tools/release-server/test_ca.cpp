/*
 * Builds a throw-away EC P-256 certificate authority and a server certificate signed by it, then
 * writes the CA certificate, the server certificate and the server key as PEM files into a new
 * owner-only folder under the temporary directory. makeTestCertificates makes the folder first,
 * then the CA key and its self-signed certificate, then the server key and a leaf certificate
 * whose alternative names list the given address, loopback, localhost and the DNS names. OpenSSL
 * objects live in unique_ptrs that call the library's free functions, and every failure throws
 * through fail. If anything throws once the folder exists, removeCertificates is called on it
 * before the exception propagates.
 */
#include "test_ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "certificate_signing.h"

namespace kolvia::releaseserver {
namespace {

// Takes the OpenSSL free function as a template argument, so KeyPtr and CertPtr need no
// per-pointer deleter state.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using FilePtr = std::unique_ptr<FILE, decltype([](FILE* f) { std::fclose(f); })>;

// Reads only the oldest queued OpenSSL error. When the queue is empty, no colon is appended,
// giving messages such as "test certificates: signing".
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    throw std::runtime_error("test certificates: " + what + (code != 0 ? std::string(": ") + text : ""));
}

// The OpenSSL calls checked here report success as exactly 1, so 0 and negative results both
// throw.
void check(int ok, const char* what) {
    if (ok != 1) fail(what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("generating a key");
    return key;
}

// The issuer and subject are put in the context so that "hash" and "keyid:always" can read their
// keys. The extension is freed before the add result is checked, so it is released on both paths.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail("making an extension");
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    check(ok, "adding an extension");
}

// A null issuer makes a self-signed CA: the certificate names itself as issuer, gets CA extensions
// and is signed with its own key. Otherwise it becomes a server leaf carrying altNames.
CertPtr newCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                       const std::string& altNames = {}) {
    CertPtr cert(X509_new());
    if (!cert) fail("allocating a certificate");
    // The value 2 selects X.509 version 3, which the extensions below require.
    check(X509_set_version(cert.get(), 2), "setting the version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial), "drawing a serial number");
    // Clearing the top bit keeps the 128-bit random serial positive as an ASN.1 integer.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    if (!serialSet) fail("setting the serial number");
    // The validity runs from 3600 seconds ago to 604800 seconds (seven days) from now.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) == nullptr) {
        fail("setting the validity");
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Kolvia Finder tests"), -1, -1, 0),
          "naming the subject");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                     -1, 0),
          "naming the subject");
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "naming the issuer");
    check(X509_set_pubkey(cert.get(), key), "setting the public key");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // "keyid:always" fails unless the issuer carries a subject key identifier, which the CA
        // received when it was built.
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
    }
    if (test_certificates::signCertificate(cert.get(), issuerKey != nullptr ? issuerKey : key) != 1) fail("signing");
    return cert;
}

// The folder is new and only its owner's, so nobody else can have put a file there.
FilePtr openPrivate(const std::string& path) {
    // "wb" creates the file or truncates an existing one.
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::runtime_error("test certificates: cannot create " + path);
    return file;
}

// A new folder under the temporary directory that only its owner may enter.
std::string privateTemporaryFolder() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    // Tries up to 100 random names of up to nine digits. create_directory returns false when the
    // name is already taken, so the loop moves on to another name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto dir = base / ("kolvia-release-server-" + std::to_string(random() % 1000000000));
        std::error_code error;
        if (!std::filesystem::create_directory(dir, error)) continue;
        // If the folder cannot be limited to its owner, it is deleted and the loop stops, which
        // leads to the throw below.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
        if (error) {
            std::filesystem::remove(dir, error);
            break;
        }
        return dir.string();
    }
    throw std::runtime_error("test certificates: no private temporary folder under " + base.string());
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& ipAddress, const std::vector<std::string>& dnsNames) {
    // The folder is made before the try block, so the catch always has a directory to remove.
    const std::string pattern = privateTemporaryFolder();
    TestCertificates certs{.dir = pattern,
                           .caFile = pattern + "/ca.pem",
                           .certFile = pattern + "/server.pem",
                           .keyFile = pattern + "/server.key"};
    try {
        KeyPtr caKey = newKey();
        CertPtr ca = newCertificate("Kolvia Finder test CA", caKey.get(), nullptr, nullptr);
        KeyPtr serverKey = newKey();
        std::string altNames = "IP:127.0.0.1,DNS:localhost";
        if (ipAddress != "127.0.0.1") altNames = "IP:" + ipAddress + "," + altNames;
        for (const auto& name : dnsNames) altNames += ",DNS:" + name;
        CertPtr server = newCertificate(ipAddress.c_str(), serverKey.get(), ca.get(), caKey.get(), altNames);

        // Each temporary FilePtr closes its file at the end of its statement, so each PEM file is
        // flushed before the next one is opened.
        check(PEM_write_X509(openPrivate(certs.caFile).get(), ca.get()), "writing the CA certificate");
        check(PEM_write_X509(openPrivate(certs.certFile).get(), server.get()), "writing the server certificate");
        check(PEM_write_PrivateKey(openPrivate(certs.keyFile).get(), serverKey.get(), nullptr, nullptr, 0, nullptr,
                                   nullptr),
              "writing the server key");
    } catch (...) {
        removeCertificates(certs);
        throw;
    }
    return certs;
}

void removeCertificates(const TestCertificates& certs) {
    // An empty dir means nothing was created. Errors from remove_all are discarded, so this
    // cleanup does not throw.
    if (certs.dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(certs.dir, ignored);
}

}  // namespace kolvia::releaseserver
