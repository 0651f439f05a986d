#pragma once
// A certificate authority of a test's own, made with the openssl program, and
// server certificates it issues: valid ones for 127.0.0.1, expired ones and
// ones for another host. The client trusts it only when told to (the CA file
// option); the system's store never holds it.
//
//   vesktest::TestCA ca(dir.path());
//   vesktest::HttpServer https(root, "", ca.Issue("server"));
//   client.SetCAFile(ca.CertFile());
#include "Servers.h"

#include <string>

namespace vesktest {

class TestCA {
public:
    // Makes Dir/NAME.pem and its key; throws when openssl fails.
    explicit TestCA(const std::string& Dir, const std::string& Name = "ca");
    // The authority's certificate (PEM): what a client is told to trust.
    const std::string& CertFile() const { return fCert; }

    // A server certificate and key (Dir/NAME.pem, Dir/NAME.key) for the
    // subject alternative names AltNames, valid for Days days from now; a
    // negative Days gives one whose validity ended a day ago.
    TlsFiles Issue(const std::string& Name, const std::string& AltNames = "IP:127.0.0.1",
                   int Days = 30) const;

private:
    std::string fDir, fCert, fKey;
};

} // namespace vesktest
