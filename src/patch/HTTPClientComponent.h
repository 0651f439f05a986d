#pragma once
// Download client for "http://" and "https://" addresses: a plain GET, no
// redirection followed, success only on status 200. Over https:// the
// server's certificate and host name are always verified.
#include "patch/NetworkComponent.h"
#include "patch/TransferHandle.h"

#include <memory>

namespace vesk {

class THTTPClientComponent : public TNetworkComponent {
public:
    THTTPClientComponent();
    ~THTTPClientComponent() override;

    // The status code of the last request (0 when no response arrived).
    int16_t LastErrorCode() const override { return fLastErrorCode; }

    // The body of any response, an error page too, reaches AData as it
    // arrives. True only on a complete response with status 200.
    bool Get(const std::string& URL, TStream& AData) override;
    void SetResumeValidator(const std::string& URL, const std::string& Validator) override {
        fValidatorURL = URL;
        fValidator = Validator;
    }
    // Not offered over HTTP: false without any transfer.
    bool Get(const std::string& URL, std::string& OutPut) override;

private:
    static size_t OnHeader(char* Data, size_t Size, size_t Count, void* Self);
    static size_t OnBody(char* Data, size_t Size, size_t Count, void* Self);
    // One read of n bytes (head or body): updates the counts, fires events.
    void BytesRead(int64_t n);
    // One line of an answer's head: its status, Content-Range, Retry-After.
    void HeadLine(const std::string& Line);
    // The head of an answer to a Range request is complete: false when it
    // does not continue the kept bytes (the transfer stops).
    bool EndOfResumedHead();
    // The library's progress callback: sends gathered bytes that are due.
    static int OnProgress(void* Self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    std::unique_ptr<TTransferHandle> HTTP;
    int64_t TotalSize = 0;
    int64_t CurrentBytes = 0;
    int64_t fHeadBytes = 0; // head bytes not yet reported
    int16_t fLastErrorCode = 0;
    TReadGather fGather;
    TStream* fData = nullptr; // the stream of the running Get
    bool fBegun = false;      // the start of the transfer was reported
    int fStatus = 0;          // of the answer whose head is arriving
    int64_t fBodyBytes = 0;
    int64_t fResumeOffset = 0;
    int64_t fRangeFirst = -1, fRangeTotal = -1;
    std::string fValidator, fValidatorURL; // the file's ETag or Last-Modified
    std::string fAnswerValidator;          // of the answer whose head is arriving
    int64_t fAnswerLength = 0;             // its Content-Length (0: none)
    bool fRangeBad = false, fRestarted = false, fContinued = false;
    char fErrorBuffer[CURL_ERROR_SIZE] = {};
};

} // namespace vesk
