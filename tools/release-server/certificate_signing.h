#pragma once
// Signs the throw-away certificates of the test CAs so that Windows' certificate chain engine under Wine accepts
// them as well as OpenSSL does: Wine rejects an ECDSA signature whose r or s is shorter than the curve's size (about
// one signature in 128, so about one test CA in 64 failed there with "CertGetCertificateChain error mask: 0x8").
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kolvia::test_certificates {

// X509_sign with SHA-256; an ECDSA signature is drawn again until r and s both take the curve's full size (each
// draw is independent: 64 of them fail together with a chance of about 1 in 10^134). 1 on success, as OpenSSL's.
inline int signCertificate(X509* cert, EVP_PKEY* key) {
    constexpr int draws = 64;
    for (int draw = 0; draw < draws; ++draw) {
        if (X509_sign(cert, key, EVP_sha256()) <= 0) return 0;
        if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return 1;
        const ASN1_BIT_STRING* signature = nullptr;
        X509_get0_signature(&signature, nullptr, cert);
        const unsigned char* der = ASN1_STRING_get0_data(signature);
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
        if (parsed == nullptr) return 0;
        const int width = (EVP_PKEY_get_bits(key) + 7) / 8;
        const bool fullWidth =
            BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == width && BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == width;
        ECDSA_SIG_free(parsed);
        if (fullWidth) return 1;
    }
    return 0;
}

}  // namespace kolvia::test_certificates
