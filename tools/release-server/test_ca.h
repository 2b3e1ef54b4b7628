#pragma once
// A throw-away certificate authority and a server certificate for a loopback address, made fresh for each
// fixture so that no key is ever committed or shared.

#include <string>
#include <vector>

namespace kolvia::releaseserver {

struct TestCertificates {
    std::string dir;       // private temporary directory holding the three files; removed by removeCertificates
    std::string caFile;    // the CA certificate (PEM): what a client trusts through CURL_CA_BUNDLE
    std::string certFile;  // the server's certificate (PEM), signed by the CA
    std::string keyFile;   // the server's private key (PEM)
};

// Generates the CA and a server certificate for ipAddress, 127.0.0.1, localhost and dnsNames (EC P-256, valid from
// one hour ago for seven days) into a new directory under the temporary directory. Throws std::runtime_error on
// failure.
TestCertificates makeTestCertificates(const std::string& ipAddress = "127.0.0.1",
                                      const std::vector<std::string>& dnsNames = {});

void removeCertificates(const TestCertificates& certs);

}  // namespace kolvia::releaseserver
