// vesk-tool keygen, sign and verify as an operator uses them, and fetch of
// signed files over https:// from a server with a test authority.
#include "Servers.h"
#include "TestCA.h"
#include "TestSupport.h"

#include "patch/UpdateSignature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vesktest;

namespace {

// Returns only the permission bits (mask 0777), so the key file's mode compares directly with
// 0600u; a failed stat is reported as a test failure and then yields 0 from the zeroed struct.
mode_t ModeOf(const std::string& Path) {
    struct stat st {};
    EXPECT_EQ(::stat(Path.c_str(), &st), 0) << Path;
    return st.st_mode & 0777;
}

// Returns the text up to the first newline, or all of it when there is none, since find then gives
// npos and substr stops at the end; it strips the line end from the public key before it is
// compared with keygen's output.
std::string Line(const std::string& Text) {
    return Text.substr(0, Text.find('\n'));
}

TEST(SignTool, KeygenWritesAKeyPairAndNeverReplacesOne) {
    TempDir d;
    RunResult r = RunTool({"keygen", "-o", d / "release"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string pub = ReadFile(d / "release.pub");
    const std::string key = ReadFile(d / "release.key");
    // The secret key must be readable by its owner only; any wider mode fails here even when the
    // content is right.
    EXPECT_EQ(ModeOf(d / "release.key"), 0600u);
    // One line each: the public key, and the seed followed by the public key.
    std::string rawPub, rawKey;
    // Each decode checks both the Base64 text and the decoded length: 32 bytes for the public key
    // and 64 for the secret one.
    ASSERT_TRUE(vesk::DecodeBase64Line(pub, 32, rawPub)) << pub;
    ASSERT_TRUE(vesk::DecodeBase64Line(key, 64, rawKey)) << key;
    EXPECT_EQ(pub.back(), '\n');
    // The newline must be both the only one and the last character, so the public key file is
    // exactly one line.
    EXPECT_EQ(pub.find('\n'), pub.size() - 1);
    // The public key derived from the secret key file must equal the one written beside it, so the
    // two files form one pair.
    EXPECT_EQ(vesk::PublicKeyOf(rawKey), rawPub);
    // Keygen prints a configuration line ready to paste, built from the public key text without
    // its line end.
    EXPECT_EQ(r.out, "UpdateKey='" + Line(pub) + "'\n");

    // A second key pair is another one.
    ASSERT_EQ(RunTool({"keygen", "-o", d / "second"}).exitCode, 0);
    EXPECT_NE(ReadFile(d / "second.pub"), pub);

    // Existing files stay as they are, the secret key above all.
    WriteFile(d / "only.pub", "an older public key\n");
    // "release" has both files and "only" has just a .pub; both runs are refused, so either
    // existing file stops keygen, and for "only" no .key is written.
    for (const std::string& name : {d / "release", d / "only"}) {
        SCOPED_TRACE(name);
        r = RunTool({"keygen", "-o", name});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadFile(d / "release.key"), key);
    EXPECT_FALSE(Exists(d / "only.key"));
    // Exit code 2 marks a usage error, here a missing -o or an extra argument, as apart from 1 for
    // a failure at work.
    EXPECT_EQ(RunTool({"keygen"}).exitCode, 2);
    EXPECT_EQ(RunTool({"keygen", "-o", d / "x", "extra"}).exitCode, 2);
}

TEST(SignTool, SignThenVerify) {
    TempDir d;
    ASSERT_EQ(RunTool({"keygen", "-o", d / "op"}).exitCode, 0);
    ASSERT_EQ(RunTool({"keygen", "-o", d / "other"}).exitCode, 0);
    // A large file, a name with a space and an empty file cover sizes and names; the old a.gpf.sig
    // must be replaced, as the decode below shows.
    WriteFile(d / "files/a.gpf", std::string(300000, 'a'));
    WriteFile(d / "files/patch list.txt", "1 a.gpf\n");
    WriteFile(d / "files/empty", "");
    WriteFile(d / "files/a.gpf.sig", "an old signature\n");

    RunResult r = RunTool({"sign", "--key", d / "op.key", d / "files/a.gpf",
                           d / "files/patch list.txt", d / "files/empty"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* f : {"files/a.gpf", "files/patch list.txt", "files/empty"}) {
        SCOPED_TRACE(f);
        std::string raw;
        EXPECT_TRUE(vesk::DecodeBase64Line(ReadFile(d / (std::string(f) + ".sig")), 64, raw));
        // No .sig.part file may remain once sign succeeds.
        EXPECT_FALSE(Exists(d / (std::string(f) + ".sig.part")));
        r = RunTool({"verify", "--pub", d / "op.pub", d / f});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Verify reports success as exactly one line on standard output, naming the file.
        EXPECT_EQ(r.out, d / f + ": signature OK\n");
    }

    // What does not verify: exit code 1 with the reason on standard error.
    WriteFile(d / "changed", "changed after signing");
    ASSERT_EQ(RunTool({"sign", "--key", d / "op.key", d / "changed"}).exitCode, 0);
    // One character appended after signing is enough to make verification fail.
    WriteFile(d / "changed", "changed after signing!");
    WriteFile(d / "nosig", "never signed");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each case fails for one reason: wrong key, changed content, another file's signature given
    // by --sig, no .sig file, a secret key file given as the public one, a missing key file, a
    // missing signed file; each must exit 1 and print nothing on standard output.
    for (const Case& c : std::vector<Case>{
             {{"--pub", d / "other.pub", d / "files/a.gpf"}, "BAD signature"},
             {{"--pub", d / "op.pub", d / "changed"}, "BAD signature"},
             {{"--pub", d / "op.pub", d / "files/empty", "--sig", d / "files/a.gpf.sig"},
              "BAD signature"},
             {{"--pub", d / "op.pub", d / "nosig"}, "cannot read the signature"},
             {{"--pub", d / "op.key", d / "files/a.gpf"}, "holds no public key"},
             {{"--pub", d / "none.pub", d / "files/a.gpf"}, "cannot read"},
             {{"--pub", d / "op.pub", d / "missing"}, "cannot read"},
         }) {
        // c.args[2] is the file each case checks, which tells the cases apart in a failure.
        SCOPED_TRACE(c.args[2]);
        std::vector<std::string> args{"verify"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = RunTool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Naming the default signature file by --sig gives the same refusal as leaving it out.
    EXPECT_EQ(RunTool({"verify", "--pub", d / "op.pub", d / "changed", "--sig", d / "changed.sig"})
                  .exitCode,
              1);
}

TEST(SignTool, WhatCannotBeSignedAndUsageErrors) {
    TempDir d;
    ASSERT_EQ(RunTool({"keygen", "-o", d / "op"}).exitCode, 0);
    WriteFile(d / "nosig", "never signed");

    // A public key signs nothing; a missing file is reported and the others
    // are still signed.
    RunResult r = RunTool({"sign", "--key", d / "op.pub", d / "nosig"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("holds no secret key"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(d / "nosig.sig"));
    // The missing file comes first, yet nosig after it is still signed, as the verify below shows;
    // one failure alone makes the exit code 1.
    r = RunTool({"sign", "--key", d / "op.key", d / "missing", d / "nosig"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot read '" + d / "missing" + "'"), std::string::npos) << r.err;
    EXPECT_EQ(RunTool({"verify", "--pub", d / "op.pub", d / "nosig"}).exitCode, 0);

    // A key file others can read is used, with a warning.
    ::chmod((d / "op.key").c_str(), 0644);
    // With the key file widened to 0644, signing still exits 0 and only adds a warning.
    r = RunTool({"sign", "--key", d / "op.key", d / "nosig"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("can be read by other users"), std::string::npos) << r.err;

    // Each list lacks a key, a file or the value of --key, or has an extra or unknown argument;
    // all must give exit code 2, and args[1] names the case in a failure.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sign", d / "nosig"},
          {"sign", "--key", d / "op.key"},
          {"sign", "--key"},
          {"verify", d / "nosig"},
          {"verify", "--pub", d / "op.pub"},
          {"verify", "--pub", d / "op.pub", d / "a", d / "b"},
          {"verify", "--bogus", d / "op.pub", d / "a"}}) {
        EXPECT_EQ(RunTool(args).exitCode, 2) << args[1];
    }
    // --help is no usage error: it exits 0 and prints the usage line on standard output.
    for (const char* cmd : {"keygen", "sign", "verify"}) {
        r = RunTool({cmd, "--help"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find(std::string("usage: vesk-tool ") + cmd), std::string::npos);
    }
}

// A public key that checks nothing is refused by verify and fetch: with the
// identity as key, R = identity and S = 0 verify for every file.
TEST(SignTool, WeakPublicKeysAreRefused) {
    TempDir d;
    WriteFile(d / "file", "any content at all");
    const std::string identity = std::string("\x01") + std::string(31, '\0');
    WriteFile(d / "file.sig", vesk::EncodeBase64(identity + std::string(32, '\0')) + "\n");
    struct Case {
        std::string key;
        const char* why;
    };
    // Verify must name which of the two kinds of bad key it found.
    for (const Case& c :
         {Case{identity, "(a point of small order)"},
          Case{std::string("\x02") + std::string(31, '\0'), "(not a point of the curve)"}}) {
        WriteFile(d / "weak.pub", vesk::EncodeBase64(c.key) + "\n");
        RunResult r = RunTool({"verify", "--pub", d / "weak.pub", d / "file"});
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("UpdateKey is not a valid public key " + std::string(c.why)),
                  std::string::npos)
            << r.err;
        r = RunTool({"fetch", "file://" + d / "file", "-o", d / "out", "--pub", d / "weak.pub"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("holds no public key"), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(d / "out"));
    }
}

TEST(SignTool, FetchOverHttpsWithTheSignature) {
    TempDir d;
    TestCA ca(d.path());
    WriteFile(d / "www/good.bin", std::string(500000, 'g'));
    WriteFile(d / "www/unsigned.bin", "no signature here");
    ASSERT_EQ(RunTool({"keygen", "-o", d / "op"}).exitCode, 0);
    ASSERT_EQ(RunTool({"sign", "--key", d / "op.key", d / "www/good.bin"}).exitCode, 0);
    // The certificate comes from the test authority, so it is trusted only when --ca-file names
    // that authority's certificate; good.bin.sig sits in the served folder beside good.bin.
    HttpServer https(d / "www", "", ca.Issue("server"));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const std::string out = d / "out.bin";
    // "system store" leaves out --ca-file, so the certificate is refused; "no key" fails on
    // reading the missing key file.
    for (const Case& c : std::vector<Case>{
             {"trusted", {https.url("good.bin"), "--ca-file", ca.CertFile()}, 0, "fetched 500000"},
             {"signed",
              {https.url("good.bin"), "--ca-file", ca.CertFile(), "--pub", d / "op.pub"},
              0,
              "fetched 500000"},
             {"system store", {https.url("good.bin")}, 1, "(certificate refused: "},
             {"unsigned",
              {https.url("unsigned.bin"), "--ca-file", ca.CertFile(), "--pub", d / "op.pub"},
              1,
              "(no signature for " + https.url("unsigned.bin") + ")"},
             {"no such authority file",
              {https.url("good.bin"), "--ca-file", d / "none.pem"},
              1,
              "cannot open certificate file"},
             {"no key", {https.url("good.bin"), "--pub", d / "none.pub"}, 1, "cannot read"},
         }) {
        SCOPED_TRACE(c.name);
        // Each case starts from a file holding "previous"; a failed fetch must leave it unchanged,
        // and only a successful one replaces it with the 500000 bytes of good.bin.
        WriteFile(out, "previous");
        std::vector<std::string> args{"fetch", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunTool(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(out), c.exitCode == 0 ? ReadFile(d / "www/good.bin") : "previous");
    }
}

} // namespace
