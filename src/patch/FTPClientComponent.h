#pragma once
// Download client for "ftp://" addresses: log in, change to the file's
// folder, ask its size, retrieve it in binary over a passive data connection,
// log out. The address may carry "user:password@" and ":port".
#include "patch/NetworkComponent.h"
#include "patch/TransferHandle.h"

#include <memory>

namespace vesk {

class TFTPClientComponent : public TNetworkComponent {
public:
    TFTPClientComponent();
    ~TFTPClientComponent() override;

    // The last reply code of the server (0 when none arrived).
    int16_t LastErrorCode() const override { return fLastErrorCode; }

    // True when the file of known size arrived whole. A refused login, a file
    // whose size the server will not tell, a broken transfer give false.
    bool Get(const std::string& URL, TStream& AData) override;
    // Not offered over FTP: false without any transfer.
    bool Get(const std::string& URL, std::string& OutPut) override;

    // Splits an address into host, port, user name, password and folder.
    void ParseURL(const std::string& URL);
    const std::string& Host() const { return fHost; }
    const std::string& Port() const { return fPort; }
    const std::string& UserName() const { return fName; }
    const std::string& Password() const { return fPass; }
    const std::string& Dir() const { return fDir; }

private:
    static size_t OnReply(char* Data, size_t Size, size_t Count, void* Self);
    static size_t OnData(char* Data, size_t Size, size_t Count, void* Self);
    // The library's progress callback: sends gathered bytes that are due.
    static int OnProgress(void* Self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    std::unique_ptr<TTransferHandle> FTP;
    std::string fHost, fName, fPass, fDir, fPort;
    int64_t TotalSize = 0;
    int64_t CurrentBytes = 0;
    bool fSizeKnown = false;
    int16_t fLastErrorCode = 0;
    TReadGather fGather;
    // Told the identity of this retrieval; the kept bytes turned out to be
    // another file's (their size or time differ from the server's).
    bool fIdentityTold = false, fNotSameFile = false;
    std::string fModified; // the server's MDTM time of the file, when it tells
    std::string fURL;      // of the running Get
    int64_t fOffset = 0;   // its resume offset
    // Tells the file's identity; false when the kept bytes are not its own.
    bool TellIdentity();
};

} // namespace vesk
