// The test CAs' signatures, which Windows' certificate chain engine under Wine must accept as OpenSSL does.
#include "tools/release-server/certificate_signing.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>

#include <memory>

namespace kolvia {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct SignatureFree {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

// Wine rejects an ECDSA signature whose r or s is shorter than the curve's 32 bytes; about one draw in 128 is.
TEST(CertificateSigning, EcdsaSignaturesTakeTheCurvesFullWidth) {
    const std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    ASSERT_NE(key, nullptr);
    const std::unique_ptr<X509, CertFree> cert(X509_new());
    ASSERT_NE(cert, nullptr);
    ASSERT_EQ(X509_set_pubkey(cert.get(), key.get()), 1);
    // Enough draws that unchecked signing would give a short one almost surely (1 - (127/128)^1024 > 99.9 %).
    for (int draw = 0; draw < 1024; ++draw) {
        ASSERT_EQ(test_certificates::signCertificate(cert.get(), key.get()), 1);
        const ASN1_BIT_STRING* signature = nullptr;
        X509_get0_signature(&signature, nullptr, cert.get());
        const unsigned char* der = ASN1_STRING_get0_data(signature);
        const std::unique_ptr<ECDSA_SIG, SignatureFree> parsed(
            d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature)));
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_r(parsed.get())), 32) << "draw " << draw;
        EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_s(parsed.get())), 32) << "draw " << draw;
        EXPECT_EQ(X509_verify(cert.get(), key.get()), 1) << "draw " << draw;
    }
}

}  // namespace
}  // namespace kolvia
