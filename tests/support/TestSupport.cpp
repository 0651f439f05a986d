#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vesktest {

TempDir::TempDir(const std::string& Base) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        (!Base.empty() ? Base : std::string(base && *base ? base : "/tmp")) + "/vesk-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    fPath = buf.data();
}

TempDir::~TempDir() {
    RemoveTree(fPath);
}

SmallDisk::SmallDisk(size_t Bytes) {
    const std::string options = "size=" + std::to_string(Bytes) + ",mode=0755";
    if (::mount("tmpfs", fDir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
        0) {
        fMounted = true;
    } else {
        fWhy = std::string("mounting a small tmpfs is not permitted here (") +
               std::strerror(errno) + "); the full-disk case cannot be tried";
    }
}

SmallDisk::~SmallDisk() {
    if (fMounted) ::umount2(fDir.path().c_str(), MNT_DETACH);
}

bool SmallDisk::Resize(size_t Bytes) {
    const std::string options = "size=" + std::to_string(Bytes);
    return fMounted && ::mount("tmpfs", fDir.path().c_str(), "tmpfs",
                               MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

size_t SmallDisk::Free() const {
    struct statvfs st {};
    if (::statvfs(fDir.path().c_str(), &st) != 0) return 0;
    return size_t(st.f_bavail) * size_t(st.f_frsize);
}

void WriteFile(const std::string& path, const std::string& data) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> ListTree(const std::string& Dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), Dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& env) {
    int inP[2], outP[2], errP[2];
    if (::pipe2(inP, O_CLOEXEC) || ::pipe2(outP, O_CLOEXEC) || ::pipe2(errP, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inP[0], 0);
        ::dup2(outP[1], 1);
        ::dup2(errP[1], 2);
        for (const auto& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> av;
        for (const auto& a : argv)
            av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        ::execvp(av[0], av.data());
        ::_exit(127);
    }
    ::close(inP[0]);
    ::close(outP[1]);
    ::close(errP[1]);
    RunResult r;
    size_t inOff = 0;
    if (input.empty()) {
        ::close(inP[1]);
        inP[1] = -1;
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (outOpen) {
            fds[n] = {outP[0], POLLIN, 0};
            iOut = n++;
        }
        if (errOpen) {
            fds[n] = {errP[0], POLLIN, 0};
            iErr = n++;
        }
        if (inP[1] >= 0) {
            fds[n] = {inP[1], POLLOUT, 0};
            iIn = n++;
        }
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (iIn >= 0 && fds[iIn].revents) {
            ssize_t w = ::write(inP[1], input.data() + inOff, input.size() - inOff);
            if (w > 0) inOff += static_cast<size_t>(w);
            if (w < 0 || inOff == input.size()) {
                ::close(inP[1]);
                inP[1] = -1;
            }
        }
        if (iOut >= 0 && fds[iOut].revents) {
            ssize_t k = ::read(outP[0], buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, static_cast<size_t>(k));
            else
                outOpen = false;
        }
        if (iErr >= 0 && fds[iErr].revents) {
            ssize_t k = ::read(errP[0], buf, sizeof buf);
            if (k > 0)
                r.err.append(buf, static_cast<size_t>(k));
            else
                errOpen = false;
        }
    }
    if (inP[1] >= 0) ::close(inP[1]);
    ::close(outP[0]);
    ::close(errP[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

RunResult RunTool(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, input);
}

} // namespace vesktest
