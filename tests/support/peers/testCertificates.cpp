/*
 * Keeps one certificate authority for the process, created in a temporary directory on the first
 * perRun() call. The static instance's destructor removes it at exit. server() makes an EC P-256
 * key, a signing request and an extension file, and has the authority sign them for two days. The
 * result is cached under its IP and DNS name.
 */
#include "tests/support/peers/testCertificates.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "tests/support/command.h"

namespace hxtest {

namespace {
// Guards m_servers and the file numbering; returned references stay valid after unlocking because
// the map never erases an entry.
std::mutex g_mutex;

void makeKey(const std::string& path) {
    runChecked(
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", path});
    chmod(path.c_str(), 0600);
}
}  // namespace

TestCertificates& TestCertificates::perRun() {
    static TestCertificates instance;
    return instance;
}

TestCertificates::TestCertificates() {
    char pattern[] = "/tmp/hx-test-ca-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    m_caKey = m_dir + "/ca.key";
    m_caFile = m_dir + "/ca.pem";
    makeKey(m_caKey);
    runChecked({"openssl", "req", "-x509", "-new", "-key", m_caKey, "-out", m_caFile, "-days", "2", "-subj",
                "/CN=hx test run CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCertificates::~TestCertificates() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

const ServerCertificate& TestCertificates::server(const std::string& ip, const std::string& dnsName) {
    std::lock_guard lock(g_mutex);
    const std::string key = ip + "|" + dnsName;
    auto it = m_servers.find(key);
    if (it != m_servers.end()) return it->second;
    // Files are numbered by the count issued so far: the first server gets server-0.pem and
    // server-0.key.
    const std::string base = m_dir + "/server-" + std::to_string(m_servers.size());
    ServerCertificate cert{base + ".pem", base + ".key", dnsName, ip};
    makeKey(cert.keyFile);
    const std::string csr = base + ".csr";
    runChecked({"openssl", "req", "-new", "-key", cert.keyFile, "-out", csr, "-subj", "/CN=" + dnsName,
                "-addext", "subjectAltName=IP:" + ip + ",DNS:" + dnsName});
    const std::string ext = base + ".ext";
    // openssl x509 -req does not copy the request's extensions by default, so the SAN and usages
    // come from this file.
    std::ofstream(ext) << "subjectAltName=IP:" << ip << ",DNS:" << dnsName
                       << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    runChecked({"openssl", "x509", "-req", "-in", csr, "-CA", m_caFile, "-CAkey", m_caKey, "-CAcreateserial",
                "-out", cert.certFile, "-days", "2", "-extfile", ext});
    return m_servers.emplace(key, cert).first->second;
}

}  // namespace hxtest
