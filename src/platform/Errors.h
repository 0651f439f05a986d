#pragma once
// The small exception hierarchy of the program. Ordinary failures are
// results; these are the errors that the platform raises (streams,
// decompression) and that pass through to whoever can handle them.
#include <stdexcept>
#include <string>

namespace vesk {

class EVeskError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stream errors can carry the system's error number that caused them, so a
// caller can name the real cause in its own words. Code is 0 where the
// raiser passed none: not every write path does yet (the GRF archive's puts
// strerror's text in the message and leaves Code at 0).
class EStreamError : public EVeskError {
public:
    explicit EStreamError(const std::string& Message, int Code = 0)
        : EVeskError(Message), fCode(Code) {}
    int Code() const { return fCode; }

private:
    int fCode;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

// zlib failures carry zlib's own message text.
class EDecompressionError : public EVeskError {
public:
    using EVeskError::EVeskError;
};
class ECompressionError : public EVeskError {
public:
    using EVeskError::EVeskError;
};

} // namespace vesk
