#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace kolvia::test {

// A throwaway certificate authority and one server certificate it signed, made fresh in memory (EC P-256,
// valid from an hour ago for 30 days). Trust it in a client with CURL_CA_BUNDLE=<caFile>.
struct TestCa {
    // Certificate for the given names: entries that parse as IP addresses become IP names, the rest DNS names.
    static TestCa generate(const std::vector<std::string>& serverNames = {"127.0.0.1", "localhost"});

    std::string caCertPem;
    std::string serverCertPem;
    std::string serverKeyPem;

    // Writes ca.pem, server.pem and server-key.pem into dir; the paths are remembered below.
    void writeFiles(const std::filesystem::path& dir);
    std::filesystem::path caFile;
    std::filesystem::path serverCertFile;
    std::filesystem::path serverKeyFile;
};

}  // namespace kolvia::test
