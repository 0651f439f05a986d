// Signatures of downloaded files: the formats, the known answer of RFC 8032,
// agreement with the openssl program, the digest taken from a download's
// writes, and the signed fetch each download point makes.
#include "patch/UpdateSignature.h"

#include "EngineSupport.h"
#include "GameFixture.h"
#include "Servers.h"
#include "SignSupport.h"
#include "TestCA.h"
#include "TestSupport.h"

#include "config/RemoteOptions.h"
#include "patch/Database.h"
#include "patch/FileClientComponent.h"
#include "patch/MainWorker.h"
#include "patch/ModulePatch.h"
#include "patch/PatchList.h"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesktest;

namespace {

std::string FromHex(const std::string& Hex) {
    std::string out;
    for (size_t i = 0; i + 1 < Hex.size(); i += 2)
        out += char(std::stoi(Hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string DigestOf(const std::string& Path) {
    TUpdateDigest d;
    EXPECT_TRUE(DigestFile(Path, d));
    return std::string(d.begin(), d.end());
}

std::string Signature(const TestKey& Key, const TUpdateDigest& Digest) {
    std::string sig;
    EXPECT_TRUE(SignDigest(Key.Secret, Digest, sig));
    return EncodeBase64(sig);
}

// RFC 8032, 7.1, "TEST SHA(abc)": the message there is the SHA-512 digest of
// "abc", which is exactly what is signed for a file holding "abc".
TEST(UpdateSignature, KnownAnswerOfRfc8032) {
    const std::string seed =
        FromHex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
    const std::string pub =
        FromHex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
    const std::string expected =
        FromHex("dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
                "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704");
    TempDir dir;
    WriteFile(dir / "abc", "abc");
    TUpdateDigest digest;
    ASSERT_TRUE(DigestFile(dir / "abc", digest));
    EXPECT_EQ(std::string(digest.begin(), digest.end()),
              FromHex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));

    EXPECT_EQ(PublicKeyOf(seed + pub), pub);
    std::string sig;
    ASSERT_TRUE(SignDigest(seed + pub, digest, sig));
    EXPECT_EQ(sig, expected);

    TUpdateKey key;
    ASSERT_TRUE(key.Load(EncodeBase64(pub) + "\n"));
    EXPECT_TRUE(key.Verify(digest, EncodeBase64(expected) + "\r\n"));
    // A secret key whose halves disagree signs nothing.
    std::string wrong = pub;
    wrong[0] ^= 1;
    EXPECT_EQ(PublicKeyOf(seed + wrong), "");
    EXPECT_FALSE(SignDigest(seed + wrong, digest, sig));
    EXPECT_FALSE(SignDigest(seed, digest, sig));
}

TEST(UpdateSignature, Base64LinesAreTakenOnlyInTheirCanonicalForm) {
    const std::string bytes = FromHex("00ff10203040");
    ASSERT_EQ(EncodeBase64(bytes), "AP8QIDBA");
    ASSERT_EQ(EncodeBase64("ab"), "YWI=");
    struct Case {
        std::string text;
        size_t size;
        bool ok;
    };
    for (const Case& c :
         {Case{"AP8QIDBA", 6, true}, Case{"  AP8QIDBA\r\n", 6, true}, Case{"AP8QIDBA\n\n", 6, true},
          Case{"YWI=", 2, true}, Case{"YWJ=", 2, false}, // loose bits in the last letter
          Case{"YW==", 2, false},                        // padding where data belongs
          Case{"AP8QIDB", 6, false}, Case{"AP8QIDBAAA==", 6, false}, // too long
          Case{"AP8Q IDBA", 6, false}, Case{"AP8Q\nIDBA", 6, false}, Case{"AP8QIDB!", 6, false},
          Case{"AP8QIDB_", 6, false}, // the URL alphabet is not this one
          Case{"", 6, false}}) {
        SCOPED_TRACE(c.text);
        std::string out = "left over";
        EXPECT_EQ(DecodeBase64Line(c.text, c.size, out), c.ok);
        EXPECT_EQ(out, c.ok ? (c.size == 6 ? bytes : "ab") : "");
    }
}

TEST(UpdateSignature, OnlyTheSignatureOfTheKeyOverTheSameBytesVerifies) {
    TempDir dir;
    const TestKey key, other;
    WriteFile(dir / "file", std::string(100000, 'x') + "end");
    WriteFile(dir / "changed", std::string(100000, 'x') + "enD");
    TUpdateDigest digest, changed;
    ASSERT_TRUE(DigestFile(dir / "file", digest));
    ASSERT_TRUE(DigestFile(dir / "changed", changed));
    const std::string good = Signature(key, digest);

    TUpdateKey check;
    ASSERT_TRUE(check.Load(key.Text()));
    std::string flipped = good;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::string signature;
        bool ok;
    };
    for (const Case& c :
         {Case{"good", good, true}, Case{"good with a line end", good + "\n", true},
          Case{"other content", Signature(key, changed), false},
          Case{"foreign key", Signature(other, digest), false},
          Case{"one letter changed", flipped, false}, Case{"truncated", good.substr(0, 44), false},
          Case{"empty", "", false}, Case{"twice", good + "\n" + good + "\n", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check.Verify(digest, c.signature), c.ok);
    }

    TUpdateKey bad;
    EXPECT_FALSE(bad.Load(EncodeBase64(key.Secret))); // 64 bytes: no public key
    EXPECT_FALSE(bad.Load("not base64 at all"));
    EXPECT_FALSE(bad.Valid());
    EXPECT_FALSE(bad.Verify(digest, good));
}

// Keys that check nothing: every point of order 1, 2, 4 or 8 in both signs
// of x, encodings of y at or past the prime, and bytes that decode to no
// point. (The order-8 encodings and y = 2, 7 off the curve were worked out
// with a few lines of Python big-integer arithmetic, apart from this code.)
TEST(UpdateSignature, WeakKeysAreRefused) {
    const std::string zeros(31, '\0');
    const std::string identity = "\x01" + zeros;
    // With the identity as key, R = identity and S = 0 make a "signature"
    // that the Ed25519 equation accepts for any message.
    const std::string trivial = identity + std::string(32, '\0');
    TUpdateDigest digest{};
    digest[0] = 42;

    auto withSign = [](std::string Bytes) {
        Bytes[31] = char(uint8_t(Bytes[31]) | 0x80);
        return Bytes;
    };
    const std::string pMinus1 =
        FromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const std::string p =
        FromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const std::string pPlus1 =
        FromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const std::string order8a =
        FromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
    const std::string order8b =
        FromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
    const std::string two = "\x02" + zeros, seven = "\x07" + zeros;
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    for (const Case& c : {
             Case{"identity (order 1)", identity, "a point of small order"},
             Case{"identity with the sign of x set", withSign(identity),
                  "not a point of the curve"},
             Case{"y = -1 (order 2)", pMinus1, "a point of small order"},
             Case{"y = 0 (order 4)", std::string(32, '\0'), "a point of small order"},
             Case{"y = 0, other x (order 4)", withSign(std::string(32, '\0')),
                  "a point of small order"},
             Case{"order 8", order8a, "a point of small order"},
             Case{"order 8, other x", withSign(order8a), "a point of small order"},
             Case{"order 8 (second)", order8b, "a point of small order"},
             Case{"order 8 (second), other x", withSign(order8b), "a point of small order"},
             Case{"y = p, the identity's y spelled past the prime", p, "not a point of the curve"},
             Case{"y = p + 1", pPlus1, "not a point of the curve"},
             Case{"y = 2: no x", two, "not a point of the curve"},
             Case{"y = 7: no x", seven, "not a point of the curve"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PublicKeyWeakness(c.bytes), c.why);
        TUpdateKey key;
        std::string why;
        EXPECT_FALSE(key.Load(EncodeBase64(c.bytes), &why));
        EXPECT_EQ(why, c.why);
        EXPECT_FALSE(key.Valid());
        EXPECT_FALSE(key.Verify(digest, EncodeBase64(trivial)));
    }

    // Sound keys pass: generated ones and the key of RFC 8032.
    for (int i = 0; i < 8; ++i) {
        const TestKey k;
        EXPECT_EQ(PublicKeyWeakness(k.Public), "");
    }
    EXPECT_EQ(PublicKeyWeakness(
                  FromHex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf")),
              "");

    // The patcher refuses such an UpdateKey before fetching anything.
    TempDir dir;
    WriteFile(dir / "file", "content");
    WriteFile(dir / "file.sig", EncodeBase64(trivial) + "\n");
    TFileClientComponent client;
    TSignedGet fetch(EncodeBase64(identity), "");
    TMemoryStream out;
    EXPECT_FALSE(fetch.Get(client, "file://" + dir / "file", out, "file"));
    EXPECT_EQ(fetch.Reason(), "UpdateKey is not a valid public key");
    EXPECT_EQ(out.Size(), 0);
}

// The openssl program is an implementation of its own: its signatures verify
// here, ours verify there, and the key files carry the same key.
TEST(UpdateSignature, AgreesWithTheOpensslProgram) {
    TempDir dir;
    ASSERT_EQ(vesktest::Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", dir / "k.pem"})
                  .exitCode,
              0);
    ASSERT_EQ(vesktest::Run({"openssl", "pkey", "-in", dir / "k.pem", "-outform", "DER", "-out",
                             dir / "k.der"})
                  .exitCode,
              0);
    ASSERT_EQ(vesktest::Run({"openssl", "pkey", "-in", dir / "k.pem", "-pubout", "-outform", "DER",
                             "-out", dir / "pub.der"})
                  .exitCode,
              0);
    // The raw keys are the last 32 bytes of either encoding.
    const std::string der = ReadFile(dir / "k.der"), pubDer = ReadFile(dir / "pub.der");
    const std::string seed = der.substr(der.size() - 32), pub = pubDer.substr(pubDer.size() - 32);
    ASSERT_EQ(PublicKeyOf(seed + pub), pub);

    WriteFile(dir / "file", "a patch, more or less");
    WriteFile(dir / "digest", DigestOf(dir / "file"));
    const RunResult signedThere =
        vesktest::Run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", dir / "k.pem", "-in",
                       dir / "digest", "-out", dir / "sig"});
    ASSERT_EQ(signedThere.exitCode, 0) << signedThere.err;
    TUpdateKey key;
    ASSERT_TRUE(key.Load(EncodeBase64(pub)));
    TUpdateDigest digest;
    ASSERT_TRUE(DigestFile(dir / "file", digest));
    EXPECT_TRUE(key.Verify(digest, EncodeBase64(ReadFile(dir / "sig"))));

    std::string ours;
    ASSERT_TRUE(SignDigest(seed + pub, digest, ours));
    EXPECT_EQ(ours, ReadFile(dir / "sig")); // Ed25519 signatures are deterministic
    WriteFile(dir / "ours", ours);
    const RunResult verified = vesktest::Run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin",
                                              "-inkey", dir / "pub.der", "-keyform", "DER", "-in",
                                              dir / "digest", "-sigfile", dir / "ours"});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
}

TEST(UpdateSignature, DigestTakenFromWritesMatchesTheFile) {
    TempDir dir;
    std::string data(3 << 20, '\0');
    uint32_t seed = 7;
    for (char& c : data) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 24);
    }
    TMemoryStream target;
    TDigestingStream s(target);
    for (size_t off = 0; off < data.size(); off += 70001)
        s.WriteBuffer(data.data() + off, std::min<size_t>(70001, data.size() - off));
    EXPECT_EQ(s.Position(), int64_t(data.size()));
    EXPECT_FALSE(s.Tainted());
    const TUpdateDigest fromWrites = s.Final();
    WriteFile(dir / "f", data);
    EXPECT_EQ(std::string(fromWrites.begin(), fromWrites.end()), DigestOf(dir / "f"));
    EXPECT_EQ(target.ToString(), data);

    // A writer that goes back over what it wrote leaves a digest of nothing;
    // one that cuts the stream back (a transfer that resumes) leaves the
    // digest of what the stream still holds.
    TMemoryStream t2, t3;
    TDigestingStream back(t2), cut(t3);
    back.WriteString("abc");
    back.SetPosition(0);
    EXPECT_TRUE(back.Tainted());
    cut.WriteString("abc");
    cut.SetSize(1);
    cut.WriteString("xy");
    EXPECT_FALSE(cut.Tainted());
    const TUpdateDigest afterCut = cut.Final();
    WriteFile(dir / "g", "axy");
    EXPECT_EQ(std::string(afterCut.begin(), afterCut.end()), DigestOf(dir / "g"));
}

// The signed fetch over the file client: the order of requests, what reaches
// the caller's stream, the reasons, and progress events for the file only.
TEST(UpdateSignature, SignedGet) {
    TempDir dir;
    const TestKey key, other;
    const std::string body(200000, 'p');
    WriteFile(dir / "good.bin", body);
    key.Sign(dir / "good.bin");
    WriteFile(dir / "unsigned.bin", body);
    WriteFile(dir / "foreign.bin", body);
    other.Sign(dir / "foreign.bin");
    WriteFile(dir / "huge.bin", body);
    WriteFile(dir / "huge.bin.sig", std::string(100000, 'A'));
    WriteFile(dir / "changed.bin", body);
    key.Sign(dir / "changed.bin");
    WriteFile(dir / "changed.bin", body + "!");

    struct Case {
        const char* file;
        std::string keyText;
        bool ok;
        std::string reason;
        bool transferred; // the file itself was fetched
    };
    const std::string k = key.Text();
    for (const Case& c :
         {Case{"good.bin", k, true, "", true}, Case{"good.bin", "  " + k + "\n", true, "", true},
          Case{"unsigned.bin", "", true, "", true},
          Case{"unsigned.bin", k, false, "no signature for NAME", false},
          Case{"foreign.bin", k, false, "bad signature for NAME", true},
          Case{"huge.bin", k, false, "bad signature for NAME", false},
          Case{"changed.bin", k, false, "bad signature for NAME", true},
          Case{"missing.bin", "", false, "", false},
          Case{"good.bin", k.substr(4), false, "UpdateKey is not a valid public key", false},
          Case{"good.bin", EncodeBase64(key.Secret), false, "UpdateKey is not a valid public key",
               false}}) {
        SCOPED_TRACE(std::string(c.file) + " key '" + c.keyText + "'");
        TFileClientComponent client;
        std::vector<int64_t> begins;
        client.SetOnWorkBegin([&](TNetworkComponent*, int64_t Max) { begins.push_back(Max); });
        TSignedGet fetch(c.keyText, "");
        TMemoryStream out;
        EXPECT_EQ(fetch.Get(client, "file://" + dir / c.file, out, "NAME"), c.ok);
        EXPECT_EQ(fetch.Reason(), c.reason);
        EXPECT_EQ(fetch.Explain("Failed"),
                  c.reason.empty() ? "Failed" : "Failed (" + c.reason + ")");
        EXPECT_EQ(begins.size(), c.transferred ? 1u : 0u);
        if (c.transferred) {
            EXPECT_EQ(begins[0], int64_t(ReadFile(dir / c.file).size()));
        }
        EXPECT_EQ(out.Size(), c.transferred ? int64_t(ReadFile(dir / c.file).size()) : 0);
        // The events are the caller's again afterwards.
        EXPECT_TRUE(bool(client.OnWorkBegin()));
    }
}

// A run that reports every transfer (what "vesk-tool run --verbose" asks
// for) wraps each download client: the wrapped client still gets the
// certificate file, a signed download still reports its progress, and a
// refused certificate is named in the report and in the status text.
TEST(UpdateSignature, SignedDownloadsOfAReportingRun) {
    TempDir server, home;
    const TestCA ca(home.path());
    HttpServer https(server.path(), "", ca.Issue("server"));
    const TestKey key;
    const std::string body(300000, 'v');
    MakeVeskPatch(server / "files/a.vsk", 0x30, {{"a.txt", body}}, {}, true);
    key.Sign(server / "files/a.vsk");
    const int64_t size = int64_t(ReadFile(server / "files/a.vsk").size());

    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "test authority trusted" : "system store only");
        TempDir game;
        std::vector<TTransferReport> reports;
        TEngineHooks hooks = TestEngine::NoDelivery();
        hooks.OnTransfer = [&](const TTransferReport& R) { reports.push_back(R); };
        TestEngine engine(
            game.path(),
            vesktest::ConfigIni(https.url(""), "remote.ini", "status.dat",
                                "DefaultGRF='data.grf'\nUpdateKey='" + key.Text() + "'\n"),
            hooks);
        ASSERT_TRUE(engine.Configured);
        if (trusted) engine.Ctx.CAFile = ca.CertFile();
        TMemoryStream remote("[Main]\nfile_url=" + https.url("files/") + "\n");
        engine.Ctx.RemoteConfig = std::make_unique<TRemoteOptions>(remote);
        engine.Ctx.RemoteConfig->Load();
        TMainWorker& worker = *engine.Ctx.MainWorker;
        auto list = std::make_unique<TPatchList>([&worker] { return worker.PatchID(); });
        ASSERT_TRUE(list->LoadFromText("1 a.vsk\n"));
        worker.SetPatchList(std::move(list));

        const TModuleRunResult result = TModulePatch(worker).Run();
        const std::vector<Signal> signals = TakeSignals(*engine.Ctx.EventList);
        std::vector<int64_t> parts;
        bool max = false;
        for (const Signal& s : signals) {
            if (s.Name == "progress" && s.Type == uePart) parts.push_back(std::stoll(s.Text));
            if (s.Name == "progress" && s.Type == ueMax)
                max = max || s.Text == std::to_string(size);
        }
        if (trusted) {
            EXPECT_EQ(result, mrrSuccess) << worker.Status();
            EXPECT_EQ(ReadFile(game / "a.txt"), body);
            // The signature first, quietly; then the file with its progress.
            ASSERT_EQ(reports.size(), 2u);
            EXPECT_EQ(reports[0].URL, https.url("files/a.vsk.sig"));
            EXPECT_EQ(reports[1].URL, https.url("files/a.vsk"));
            EXPECT_TRUE(reports[0].Success && reports[1].Success);
            EXPECT_EQ(reports[1].Code, 200);
            EXPECT_TRUE(max);
            ASSERT_FALSE(parts.empty());
            EXPECT_GE(parts.back(), size - 10);
        } else {
            EXPECT_EQ(result, mrrError);
            EXPECT_FALSE(Exists(game / "a.txt"));
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_FALSE(reports[0].Success);
            EXPECT_EQ(reports[0].Code, 0);
            EXPECT_NE(reports[0].Error.find("certificate refused: "), std::string::npos)
                << reports[0].Error;
            EXPECT_NE(worker.Status().find("Failed to get a.vsk (certificate refused: "),
                      std::string::npos)
                << worker.Status();
        }
    }
}

} // namespace
