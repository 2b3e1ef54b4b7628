/*
 * Builds a self-signed EC P-256 CA and a server certificate it signs, all in memory with OpenSSL,
 * and hands both out as PEM text. newKey and newCert make a bare certificate, addExtension adds
 * each extension, and certificate_signing's signCertificate signs last, after every field is set.
 * writeFiles puts the PEM text into three files. Any OpenSSL step that fails throws through check.
 */
#include "tests/support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "tools/release-server/certificate_signing.h"

namespace kolvia::test {
namespace {

// Turns an OpenSSL free function, given as a template argument, into a unique_ptr deleter.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what + " failed");
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject in the context let "hash" and "keyid:always" find the keys they are
    // derived from.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext keeps its own copy, so this extension is freed whatever the result.
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    check(added == 1, "X509_add_ext");
}

Cert newCert(EVP_PKEY* key, const std::string& commonName, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 means X.509 v3, which extensions need.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "ASN1_INTEGER_set");
    // Valid from an hour ago, to allow for clocks that differ, until 30 days on (2,592,000 s).
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr, "notAfter");
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "X509_NAME_add_entry_by_txt");
    return cert;
}

std::string certPem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO's data is not NUL-terminated, so the reported size bounds the string.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string keyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

bool isIpAddress(const std::string& name) {
    // OpenSSL's own reader of IP names, which a certificate's IP entries go through anyway.
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
    if (address == nullptr) return false;
    ASN1_OCTET_STRING_free(address);
    return true;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("writing " + path.string() + " failed");
}

}  // namespace

TestCa TestCa::generate(const std::vector<std::string>& serverNames) {
    Key caKey = newKey();
    Cert ca = newCert(caKey.get(), "Kolvia Test CA", 1);
    // Issuer equal to subject makes the CA self-issued.
    check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "X509_set_issuer_name");
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server's authority key identifier with keyid:always takes its key id from this CA.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(test_certificates::signCertificate(ca.get(), caKey.get()) == 1, "signing the CA");

    Key serverKey = newKey();
    // With no names, the common name is "server" and no alternative names are added.
    Cert server = newCert(serverKey.get(), serverNames.empty() ? "server" : serverNames.front(), 2);
    check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "X509_set_issuer_name");
    std::string alternativeNames;
    for (const auto& name : serverNames) {
        if (!alternativeNames.empty()) alternativeNames += ',';
        alternativeNames += (isIpAddress(name) ? "IP:" : "DNS:") + name;
    }
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!alternativeNames.empty()) addExtension(server.get(), ca.get(), NID_subject_alt_name, alternativeNames);
    // Signed with the CA's key, after every extension, since the signature covers them.
    check(test_certificates::signCertificate(server.get(), caKey.get()) == 1, "signing the server certificate");

    TestCa result;
    result.caCertPem = certPem(ca.get());
    result.serverCertPem = certPem(server.get());
    result.serverKeyPem = keyPem(serverKey.get());
    return result;
}

void TestCa::writeFiles(const std::filesystem::path& dir) {
    // The paths are set before writing, so they name the files even when a write below throws.
    caFile = dir / "ca.pem";
    serverCertFile = dir / "server.pem";
    serverKeyFile = dir / "server-key.pem";
    writeFile(caFile, caCertPem);
    writeFile(serverCertFile, serverCertPem);
    writeFile(serverKeyFile, serverKeyPem);
}

}  // namespace kolvia::test
