#pragma once
// Two network namespaces joined by a veth pair, like a machine and the LAN its devices sit on: 10.88.0.1/16 on
// the scanning side, 10.88.0.2/16 and the devices' addresses on the LAN side. Scans of it meet the kernel's
// neighbour table as on a real LAN. Needs root and the ip command; everything it made is removed when it is
// destroyed. The neighbour table is global to the kernel, so a lab waits for any other (of another test run, from
// another build tree) to be destroyed first.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace kolvia::test {

class LinkLab {
public:
    // The lab's gateway on the LAN side, for subnets routed through it.
    static constexpr const char* gateway = "10.88.0.2";

    // Why a lab cannot be made here (not root, no ip command); empty when it can.
    static std::string unavailableReason();
    static std::expected<std::unique_ptr<LinkLab>, std::string> create();
    ~LinkLab();
    LinkLab(const LinkLab&) = delete;
    LinkLab& operator=(const LinkLab&) = delete;

    const std::string& scanSide() const { return scanNs_; }
    const std::string& lanSide() const { return lanNs_; }

    // An address of the LAN side on the shared link (a /32 on its end of the veth pair).
    std::expected<void, std::string> addLinkAddress(const std::string& ip);
    // A subnet that the scanning side reaches through the gateway, and addresses of the LAN side in it.
    std::expected<void, std::string> addRoutedSubnet(const std::string& subnet, const std::vector<std::string>& ips);
    // Runs kolvia-devsim on the LAN side, with one --device argument per entry, until the lab is destroyed.
    std::expected<void, std::string> startDevices(const std::string& devsim, const std::vector<std::string>& devices);

    // argv, to be run on the scanning side.
    std::vector<std::string> onScanSide(std::vector<std::string> argv) const;
    // Moves the calling thread to the scanning side; threads it starts afterwards are there too.
    std::expected<void, std::string> enterScanSide() const;

private:
    LinkLab() = default;
    std::expected<void, std::string> build();

    std::string scanNs_;
    std::string lanNs_;
    std::string scanLink_;
    std::string lanLink_;
    int lock_ = -1;                  // held while the lab exists: one lab on the machine at a time
    std::vector<std::string> made_;  // namespaces to delete
    std::vector<std::unique_ptr<BackgroundProcess>> processes_;
};

}  // namespace kolvia::test
