#include "TestCA.h"

#include "TestSupport.h"

#include <stdexcept>

namespace vesktest {

namespace {

void OpenSSL(const std::vector<std::string>& Args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    const RunResult r = Run(argv);
    if (r.exitCode != 0) throw std::runtime_error("openssl " + Args.at(0) + " failed: " + r.err);
}

// P-256 keys: made in a millisecond, unlike RSA ones.
const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes"};

} // namespace

TestCA::TestCA(const std::string& Dir, const std::string& Name)
    : fDir(Dir), fCert(Dir + "/" + Name + ".pem"), fKey(Dir + "/" + Name + ".key") {
    std::vector<std::string> args{"req", "-x509"};
    args.insert(args.end(), kNewKey.begin(), kNewKey.end());
    args.insert(args.end(),
                {"-keyout", fKey, "-out", fCert, "-days", "3650", "-subj",
                 "/CN=Vesk Test CA " + Name, "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    OpenSSL(args);
}

TlsFiles TestCA::Issue(const std::string& Name, const std::string& AltNames, int Days) const {
    const std::string base = fDir + "/" + Name;
    TlsFiles out{base + ".pem", base + ".key"};
    std::vector<std::string> req{"req"};
    req.insert(req.end(), kNewKey.begin(), kNewKey.end());
    req.insert(req.end(), {"-keyout", out.key, "-out", base + ".csr", "-subj", "/CN=" + Name});
    OpenSSL(req);
    WriteFile(base + ".ext", "subjectAltName=" + AltNames +
                                 "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // -1 day puts the end of validity in the past (the lowest openssl takes).
    OpenSSL({"x509", "-req", "-in", base + ".csr", "-CA", fCert, "-CAkey", fKey, "-set_serial",
             std::to_string(std::hash<std::string>{}(base)&0x7fffffff), "-days",
             std::to_string(Days < 0 ? -1 : Days), "-extfile", base + ".ext", "-out", out.cert});
    return out;
}

} // namespace vesktest
