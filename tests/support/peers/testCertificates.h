// A certificate authority made with OpenSSL when a test run first asks for
// it, and server certificates it signs (SAN: the IP address and a DNS name).
// Nothing is committed; the files are removed when the process ends.
#pragma once

#include <map>
#include <string>

namespace hxtest {

struct ServerCertificate {
    std::string certFile;  // PEM, the server certificate
    std::string keyFile;   // PEM, its private key (0600)
    std::string dnsName;
    std::string ip;
};

class TestCertificates {
public:
    // The run's authority, created on first use.
    static TestCertificates& perRun();
    ~TestCertificates();

    const std::string& caFile() const { return m_caFile; }
    // Issued once per (ip, dnsName) in this run.
    const ServerCertificate& server(const std::string& ip, const std::string& dnsName = "relay.hx.test");

private:
    TestCertificates();
    std::string m_dir, m_caFile, m_caKey;
    std::map<std::string, ServerCertificate> m_servers;
};

}  // namespace hxtest
