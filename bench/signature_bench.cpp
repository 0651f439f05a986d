// Cost of signed downloads on one patch (20 MiB by default) from loopback
// servers, plain HTTP and HTTPS (a throw-away authority made with openssl):
//   download   the patcher's HTTP client into a file, as the patch module does
//   signed     the same through the signed fetch (FILE.sig first, then the
//              file, digested as it is written, then verified)
//   verify     digesting the downloaded file and checking its signature,
//              alone (the file is in the page cache)
//   paced      plain HTTP again, the server sending 256 KiB every 5 ms (at
//              most 50 MiB/s, a fast home link), unsigned and signed: where
//              the link is slower than the digest, the digest hides in the
//              waits for data
//   hash       the digest alone, of the patch held in memory, in the 256 KiB
//              pieces the clients write
// Each round measures all of them in an order that alternates between
// rounds; the figures are medians with the range over the rounds, and the
// ratios are taken round by round.
//
// usage: signature_bench [MIB]            (default 20)
//        VESK_BENCH_DIR=DIR: work under DIR instead of /tmp
//        VESK_BENCH_ROUNDS=N: rounds (default 7)
#include "BenchResult.h"
#include "patch/HTTPClientComponent.h"
#include "patch/UpdateSignature.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

std::string SourceRoot() {
    std::string f = __FILE__; // .../bench/signature_bench.cpp
    return f.substr(0, f.rfind("/bench/"));
}

void Must(bool Ok, const char* What) {
    if (!Ok) {
        std::fprintf(stderr, "signature_bench: %s failed\n", What);
        std::exit(1);
    }
}

void Shell(const std::string& Command) {
    Must(std::system((Command + " >/dev/null 2>&1").c_str()) == 0, Command.c_str());
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    bool tls;
    Server(const std::string& Root, const std::string& Cert, const std::string& Key)
        : tls(!Cert.empty()) {
        int out[2];
        Must(::pipe(out) == 0, "pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            const std::string script = SourceRoot() + "/tests/support/http_server.py";
            std::vector<std::string> args{"python3", "-u", script, "--root", Root, "--no-stdin"};
            if (tls) args.insert(args.end(), {"--tls-cert", Cert, "--tls-key", Key});
            std::vector<char*> av;
            for (auto& a : args)
                av.push_back(a.data());
            av.push_back(nullptr);
            ::execv("/usr/bin/python3", av.data());
            ::_exit(127);
        }
        ::close(out[1]);
        char buf[32] = {};
        const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
        ::close(out[0]);
        port = n > 0 ? std::atoi(buf) : 0;
        Must(port != 0, "starting the http server");
    }
    ~Server() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::string Url(const std::string& Path) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/" +
               Path;
    }
};

struct Stat {
    std::vector<double> v;
    double Median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n == 0 ? 0.0 : n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double Min() const { return *std::min_element(v.begin(), v.end()); }
    double Max() const { return *std::max_element(v.begin(), v.end()); }
};

double Seconds(Clock::time_point Start) {
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

// Processor time of the calling thread: on a loaded machine the wall clock
// also counts the time other processes had the processor.
double ThreadCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char** argv) {
    const int mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const char* roundsEnv = std::getenv("VESK_BENCH_ROUNDS");
    const int rounds = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 7;
    const char* base = std::getenv("VESK_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/vesk-sigbench-XXXXXX";
    Must(::mkdtemp(tmpl.data()) != nullptr, "making the work folder");
    const std::string dir = tmpl;
    ForceDirectories(dir + "/www");

    // The patch: bytes that do not compress, and its signature.
    std::string data(size_t(mib) << 20, '\0');
    {
        std::mt19937_64 gen(20);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            const uint64_t x = gen();
            std::memcpy(&data[i], &x, 8);
        }
        TMemoryStream(data).SaveToFile(dir + "/www/patch.gpf");
    }
    std::string secret, pub, signature;
    Must(GenerateUpdateKey(secret, pub), "making a key");
    TUpdateDigest digest;
    Must(DigestFile(dir + "/www/patch.gpf", digest), "digesting the patch");
    Must(SignDigest(secret, digest, signature), "signing the patch");
    TMemoryStream(EncodeBase64(signature) + "\n").SaveToFile(dir + "/www/patch.gpf.sig");
    const std::string keyText = EncodeBase64(pub);

    // A throw-away authority and a certificate for 127.0.0.1.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    Shell("cd '" + dir + "' && openssl req -x509 " + ec +
          " -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca && openssl req " + ec +
          " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && echo subjectAltName=IP:127.0.0.1 "
          "> srv.ext && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -set_serial 1 "
          "-days 2 -extfile srv.ext -out srv.pem");
    Server http(dir + "/www", "", "");
    Server https(dir + "/www", dir + "/srv.pem", dir + "/srv.key");
    const std::string caFile = dir + "/ca.pem";
    const std::string out = dir + "/download.tmp";

    // One client per server, kept across rounds like a module keeps its own.
    THTTPClientComponent plainClient, tlsClient;
    tlsClient.SetCAFile(caFile);
    auto download = [&](THTTPClientComponent& Client, const Server& S, bool Signed,
                        const std::string& Path = "patch.gpf") {
        TFileStream file(out, fmCreate);
        const auto t0 = Clock::now();
        bool ok;
        if (Signed) {
            TSignedGet fetch(keyText, Client.CAFile());
            ok = fetch.Get(Client, S.Url(Path), file, "patch.gpf");
        } else {
            ok = Client.Get(S.Url(Path), file);
        }
        const double s = Seconds(t0);
        Must(ok && file.Size() == (int64_t(mib) << 20), "a download");
        return s;
    };
    Stat hashCpu, verifyCpu;
    auto hash = [&] {
        const auto t0 = Clock::now();
        const double c0 = ThreadCpu();
        TUpdateDigestor digestor;
        for (size_t off = 0; off < data.size(); off += 256 << 10)
            digestor.Update(data.data() + off, std::min<size_t>(256 << 10, data.size() - off));
        Must(digestor.Final() == digest, "hashing");
        hashCpu.v.push_back(ThreadCpu() - c0);
        return Seconds(t0);
    };
    auto verify = [&] {
        const auto t0 = Clock::now();
        const double c0 = ThreadCpu();
        TUpdateDigest d;
        TUpdateKey key;
        Must(DigestFile(out, d) && key.Load(keyText) && key.Verify(d, EncodeBase64(signature)),
             "verifying");
        verifyCpu.v.push_back(ThreadCpu() - c0);
        return Seconds(t0);
    };

    // Warm-up: page cache, connections, the library's TLS set-up.
    download(plainClient, http, false);
    download(tlsClient, https, false);
    verify();
    verifyCpu.v.clear();

    Stat httpS, httpSigned, httpsS, httpsSigned, verifyS, hashS, pacedS, pacedSigned, overheadPaced;
    const std::string paced = "__paced/patch.gpf";
    Stat ratioHttp, ratioHttps, overheadHttp, overheadHttps;
    for (int r = 0; r < rounds; ++r) {
        double a, b, c, d, v, h;
        if (r % 2 == 0) {
            a = download(plainClient, http, false);
            b = download(plainClient, http, true);
            v = verify();
            h = hash();
            c = download(tlsClient, https, false);
            d = download(tlsClient, https, true);
        } else {
            d = download(tlsClient, https, true);
            c = download(tlsClient, https, false);
            h = hash();
            v = verify();
            b = download(plainClient, http, true);
            a = download(plainClient, http, false);
        }
        httpS.v.push_back(a);
        httpSigned.v.push_back(b);
        httpsS.v.push_back(c);
        httpsSigned.v.push_back(d);
        verifyS.v.push_back(v);
        hashS.v.push_back(h);
        ratioHttp.v.push_back(v / a);
        ratioHttps.v.push_back(v / c);
        overheadHttp.v.push_back(b / a - 1);
        overheadHttps.v.push_back(d / c - 1);
        const double p = r % 2 ? download(plainClient, http, false, paced) : 0;
        const double q = download(plainClient, http, true, paced);
        const double p2 = r % 2 ? p : download(plainClient, http, false, paced);
        pacedS.v.push_back(p2);
        pacedSigned.v.push_back(q);
        overheadPaced.v.push_back(q / p2 - 1);
        std::printf("round %d: http %.1f ms, signed %.1f ms; https %.1f ms, signed %.1f ms; "
                    "verify %.1f ms, hash %.1f ms\n",
                    r + 1, a * 1e3, b * 1e3, c * 1e3, d * 1e3, v * 1e3, h * 1e3);
    }
    const auto ms = [](const char* Name, const Stat& S, double Mib) {
        std::printf("%-16s median %7.1f ms (%.1f .. %.1f), %6.0f MiB/s\n", Name, S.Median() * 1e3,
                    S.Min() * 1e3, S.Max() * 1e3, Mib / S.Median());
    };
    const auto ratio = [](const char* Name, const Stat& S) {
        std::printf("%-36s median %.2f (%.2f .. %.2f)\n", Name, S.Median(), S.Min(), S.Max());
    };
    std::printf("\n%d MiB patch, %d rounds\n", mib, rounds);
    ms("http download", httpS, mib);
    ms("http signed", httpSigned, mib);
    ms("https download", httpsS, mib);
    ms("https signed", httpsSigned, mib);
    ms("paced download", pacedS, mib);
    ms("paced signed", pacedSigned, mib);
    ms("hash + verify", verifyS, mib);
    ms("hash in memory", hashS, mib);
    ms("  its cpu time", hashCpu, mib);
    ms("verify cpu time", verifyCpu, mib);
    ratio("verify / http download", ratioHttp);
    ratio("verify / https download", ratioHttps);
    ratio("signed / unsigned - 1, http", overheadHttp);
    ratio("signed / unsigned - 1, https", overheadHttps);
    ratio("signed / unsigned - 1, paced http", overheadPaced);

    const std::string patch = std::to_string(mib) + " MiB patch";
    const struct {
        std::string Path;
        const Stat& Ours;
        std::string Peer;
        const Stat& Floor;
    } rows[] = {
        {"hash + verify the signature of a " + patch, verifyS, "loopback HTTP download ", httpS},
        {"signed download of a " + patch + ", HTTP", httpSigned, "unsigned ", httpS},
        {"signed download of a " + patch + ", HTTPS", httpsSigned, "unsigned ", httpsS},
        {"signed download of a " + patch + ", 50 MiB/s link", pacedSigned, "unsigned ", pacedS},
    };
    for (const auto& r : rows)
        vesk::bench::Report(r.Path, vesk::bench::Spread(r.Ours.v, 3, "s"),
                            r.Peer + vesk::bench::Spread(r.Floor.v, 3, "s"),
                            vesk::bench::RatioText(r.Ours.v, r.Floor.v));
    DeleteFile(out);
    for (const char* f : {"www/patch.gpf", "www/patch.gpf.sig", "ca.key", "ca.pem", "srv.key",
                          "srv.csr", "srv.ext", "srv.pem"})
        DeleteFile(dir + "/" + f);
    ::rmdir((dir + "/www").c_str());
    ::rmdir(dir.c_str());
    return 0;
}
