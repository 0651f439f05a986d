#pragma once
// Real HTTP and FTP servers for tests, on free ports of 127.0.0.1. Each one
// is a child process that stops with its object (and also when the test
// process dies, since it watches its standard input and its parent).
//
//   vesktest::HttpServer http(dir.path());      // serves the files of dir
//   client.Get(http.url("data/patch.gpf"), out);
//   vesktest::HttpServer https(dir.path(), "", {cert, key}); // HTTPS (TestCA.h)
//   vesktest::FtpServer ftp(dir.path());        // anonymous + "vesk":"secret"
//   client.Get(ftp.url("patch.gpf", "vesk", "secret"), out);
//
// Special HTTP routes (PATH is a file below the served folder):
//   /__nolength/PATH  200 without Content-Length (closed connection ends it)
//   /__chunked/PATH   200, chunked
//   /__redirect/PATH  301 to /PATH
//   /__status/CODE    that status with body "status CODE\n"
//   /__status/CODE/PATH  the same for any PATH, with Retry-After: 0
//   /__slow/PATH      sent in pieces (query chunk=BYTES&delay=MS)
//   /__paced/PATH     sent in 256 KiB pieces every 5 ms
//   /__cut/PATH       announces the whole length, sends half, hangs up
//   /__headers        the request head as the body
//   /__served         body bytes sent of plain and "__flaky" files so far
//   /__flaky/KEY,OPTS/PATH  PATH with faults (see http_server.py)
//   /__peak/KEY       the most "__flaky" answers of KEY under way at once
// On the FTP server, a file whose name holds "nosize" has no size to tell, and
// one whose name holds "oversize" is announced 1000 bytes longer than it is.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vesktest {

// A Python script from tests/support started as a server; it prints its
// port on the first line of its output.
class ServerProcess {
public:
    ServerProcess(const std::string& Script, const std::vector<std::string>& Args);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return fPort; }
    pid_t pid() const { return fPid; }
    // Ends the process and waits for it; safe to call twice.
    void stop();

private:
    pid_t fPid = -1;
    int fStdin = -1;
    int fPort = 0;
};

// A server certificate (PEM chain) and its private key.
struct TlsFiles {
    std::string cert, key;
};

class HttpServer {
public:
    // LogFile, when given, gets one line per request. Tls, when given, makes
    // it an HTTPS server with that certificate.
    // Rate, when given, paces plain files ("512K": 512 KiB a second, all
    // connections together).
    explicit HttpServer(const std::string& RootDir, const std::string& LogFile = "",
                        const TlsFiles& Tls = {}, const std::string& Rate = "");
    int port() const { return fProc.port(); }
    // Body bytes of plain and "__flaky" files sent so far (-1: no answer).
    int64_t served() const;
    // The most answers of "__flaky/KEY" under way at once (-1: no answer).
    int64_t peak(const std::string& Key) const;
    // "http://127.0.0.1:PORT/" (or "https://...") followed by Path (used as
    // it stands).
    std::string url(const std::string& Path = "") const;
    void stop() { fProc.stop(); }

private:
    // A number the server answers at Path, over plain HTTP.
    int64_t Counter(const std::string& Path) const;
    bool fTls;
    ServerProcess fProc;
};

struct FtpUser {
    std::string name;
    std::string password; // may be empty
};

class FtpServer {
public:
    // Anonymous read access to RootDir plus the given users. LogFile, when
    // given, gets every command and reply.
    explicit FtpServer(const std::string& RootDir,
                       const std::vector<FtpUser>& Users = {{"vesk", "secret"}},
                       const std::string& LogFile = "", int Rate = 0);
    int port() const { return fProc.port(); }
    // "ftp://127.0.0.1:PORT/" followed by Path: an anonymous login.
    std::string url(const std::string& Path = "") const;
    // "ftp://USER:PASSWORD@127.0.0.1:PORT/" followed by Path.
    std::string url(const std::string& Path, const std::string& User,
                    const std::string& Password) const;
    void stop() { fProc.stop(); }

private:
    static std::vector<std::string> Args(const std::string& RootDir,
                                         const std::vector<FtpUser>& Users,
                                         const std::string& LogFile, int Rate);
    ServerProcess fProc;
};

} // namespace vesktest
