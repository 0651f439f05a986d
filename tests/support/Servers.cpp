#include "Servers.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesktest {

namespace {

// Python can take a while to start on a loaded CI machine.
constexpr int kStartTimeoutMs = 30000;

// True once the child is reaped, or once waitpid fails other than by EINTR (no such child, say);
// false when timeoutMs passes first. Polls every 10 ms.
bool WaitExit(pid_t pid, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

ServerProcess::ServerProcess(const std::string& Script, const std::vector<std::string>& Args) {
    int inP[2], outP[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd program; dup2 does not copy the flag, so the
    // duplicated 0 and 1 survive execv.
    if (::pipe2(inP, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(outP, O_CLOEXEC) != 0) {
        ::close(inP[0]);
        ::close(inP[1]);
        throw std::runtime_error("pipe failed");
    }
    // "-u" makes Python's output unbuffered, so the port line reaches the pipe as soon as it is
    // printed.
    std::vector<std::string> argv{PythonPath(), "-u", SupportPath(Script)};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::vector<char*> av;
    for (auto& a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);

    fPid = ::fork();
    if (fPid < 0) throw std::runtime_error("fork failed");
    if (fPid == 0) {
        ::dup2(inP[0], 0);
        ::dup2(outP[1], 1);
        ::execv(av[0], av.data());
        ::_exit(127);
    }
    ::close(inP[0]);
    ::close(outP[1]);
    // The parent keeps the write end of the script's input; closing it is what tells the script to
    // end.
    fStdin = inP[1];

    // The first line of the output is the port.
    std::string line;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // Reads until a newline arrives, the pipe reaches end of file or fails, or kStartTimeoutMs
    // passes; the time left is recomputed on each pass.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        pollfd p{outP[0], POLLIN, 0};
        // With no time left r is 0, so n is -1 and the loop ends.
        int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (r < 0 && errno == EINTR) continue;
        char buf[64];
        ssize_t n = r > 0 ? ::read(outP[0], buf, sizeof buf) : -1;
        if (n <= 0) break;
        // Bytes after the newline may be read too; stoi stops at the first non-digit, so
        // "43517\nready" gives 43517.
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(outP[0]);
    try {
        // stoi throws when the text does not start with a number, which counts as port 0.
        fPort = std::stoi(line);
    } catch (const std::exception&) {
        fPort = 0;
    }
    // The child is stopped before throwing, so a failed start leaves no process behind.
    if (fPort <= 0) {
        stop();
        throw std::runtime_error("test server " + Script + " did not start");
    }
}

ServerProcess::~ServerProcess() {
    stop();
}

// Safe to call twice: each part resets its field after acting.
void ServerProcess::stop() {
    if (fStdin >= 0) {
        ::close(fStdin); // the script ends when its input closes
        fStdin = -1;
    }
    if (fPid > 0) {
        // Three seconds to exit after its input closes, then SIGKILL and up to three more seconds
        // to reap it.
        if (!WaitExit(fPid, 3000)) {
            ::kill(fPid, SIGKILL);
            WaitExit(fPid, 3000);
        }
        fPid = -1;
    }
}

// Each flag is passed only when set; the key goes along only with a certificate.
static std::vector<std::string> HttpArgs(const std::string& RootDir, const std::string& LogFile,
                                         const TlsFiles& Tls, const std::string& Rate) {
    std::vector<std::string> a{"--root", RootDir};
    if (!Rate.empty()) a.insert(a.end(), {"--rate", Rate});
    if (!LogFile.empty()) a.insert(a.end(), {"--log", LogFile});
    if (!Tls.cert.empty()) a.insert(a.end(), {"--tls-cert", Tls.cert, "--tls-key", Tls.key});
    return a;
}

HttpServer::HttpServer(const std::string& RootDir, const std::string& LogFile, const TlsFiles& Tls,
                       const std::string& Rate)
    : fTls(!Tls.cert.empty()), fProc("http_server.py", HttpArgs(RootDir, LogFile, Tls, Rate)) {}

int64_t HttpServer::served() const {
    return Counter("__served");
}

int64_t HttpServer::peak(const std::string& Key) const {
    return Counter("__peak/" + Key);
}

int64_t HttpServer::Counter(const std::string& Path) const {
    // A plain request on a socket of our own: the count is read over HTTP
    // only, also from an HTTPS server's tests, which never ask it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // "Connection: close" makes the server close the socket after its reply, which is what
        // ends the read loop.
        const std::string request =
            "GET /" + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                answer.append(buf, size_t(n));
        }
    }
    ::close(fd);
    const size_t body = answer.find("\r\n\r\n");
    // Gives -1 when the socket, connect or write failed (answer is then empty), on any status but
    // 200, or when no blank line ends the headers; stoll throws on a body that does not start with
    // a number.
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0 && answer.compare(0, 12, "HTTP/1.0 200") != 0)
        return -1;
    return body == std::string::npos ? -1 : std::stoll(answer.substr(body + 4));
}

// The scheme follows whether a certificate was given.
std::string HttpServer::url(const std::string& Path) const {
    return std::string(fTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/" +
           Path;
}

std::vector<std::string> FtpServer::Args(const std::string& RootDir,
                                         const std::vector<FtpUser>& Users,
                                         const std::string& LogFile, int Rate) {
    std::vector<std::string> a{"--root", RootDir};
    // A Rate of 0 or less passes no rate; each user becomes its own "--user name:password".
    if (Rate > 0) a.insert(a.end(), {"--rate", std::to_string(Rate)});
    for (const auto& u : Users)
        a.insert(a.end(), {"--user", u.name + ":" + u.password});
    if (!LogFile.empty()) a.insert(a.end(), {"--log", LogFile});
    return a;
}

FtpServer::FtpServer(const std::string& RootDir, const std::vector<FtpUser>& Users,
                     const std::string& LogFile, int Rate)
    : fProc("ftp_server.py", Args(RootDir, Users, LogFile, Rate)) {}

std::string FtpServer::url(const std::string& Path) const {
    return "ftp://127.0.0.1:" + std::to_string(port()) + "/" + Path;
}

std::string FtpServer::url(const std::string& Path, const std::string& User,
                           const std::string& Password) const {
    // User and password go into the URL as given.
    return "ftp://" + User + ":" + Password + "@127.0.0.1:" + std::to_string(port()) + "/" + Path;
}

} // namespace vesktest
