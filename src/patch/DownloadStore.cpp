/*
 * Keeps partial downloads resumable across runs. Each patch name hashes to a key that names a
 * KEY.part file of bytes and a KEY.rec text record. EncodePartialRecord and DecodePartialRecord
 * turn records into a CRC-checked text that decodes only when it reads exactly as encoding would
 * write it. TDownloadStore builds the paths; Save writes a record through a side file, a flush and
 * a rename, Load reads one back and checks its name, and Sweep clears what no run will continue.
 * CurrentBootId and ResumableLength decide how many kept bytes to trust: all of them within the
 * same boot, only the recorded durable count after a restart.
 */
#include "patch/DownloadStore.h"

#include "platform/Paths.h"
#include "platform/RawIO.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <zlib.h>

namespace vesk {

namespace {

constexpr std::string_view kHeader = "vesk kept download 2";
constexpr std::string_view kPart = ".part", kRecord = ".rec", kNew = ".rec.new";

// Covers every byte below space, and DEL. A newline in a value would split its line and be misread
// by the decoder, so Encode refuses such records.
bool HasControl(std::string_view Text) {
    for (unsigned char c : Text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// zlib's CRC-32 from the initial value 0; Encode prints it as eight lower-case hex digits.
uint32_t Crc(std::string_view Text) {
    return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(Text.data()), uInt(Text.size())));
}

// FNV-1a: a name of any length and character becomes a short file name.
std::string KeyOf(const std::string& Name) {
    // Starting from the 64-bit FNV offset basis, each byte is xored in and then multiplied by the
    // FNV prime; unsigned arithmetic wraps, so a name of any length works.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : Name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    // %016llx gives exactly 16 zero-padded lower-case hex digits. Two names with equal hashes
    // would share files, which is why Load and Sweep check the decoded name against the key.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

bool EndsWith(std::string_view Text, std::string_view Tail) {
    // The text must be strictly longer than the tail, so a file named only ".rec" or ".part"
    // matches nothing and Sweep leaves it.
    return Text.size() > Tail.size() && Text.substr(Text.size() - Tail.size()) == Tail;
}

bool WriteAll(int Fd, std::string_view Data) {
    while (!Data.empty()) {
        const int64_t n = WriteToFd(Fd, Data.data(), Data.size());
        // An interrupted write is retried, and a short write goes on with the rest. A write of
        // zero bytes counts as failure, since retrying it could loop forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        Data.remove_prefix(size_t(n));
    }
    return true;
}

} // namespace

std::string EncodePartialRecord(const TPartialRecord& Record) {
    // An empty result is what Save takes as failure. Negative numbers and control characters are
    // refused here, since Decode would reject the text they produce.
    if (Record.Name.empty() || HasControl(Record.Name) || HasControl(Record.URL) ||
        HasControl(Record.Validator) || HasControl(Record.Boot) || Record.Size < 0 ||
        Record.Durable < 0)
        return {};
    std::string text(kHeader);
    text += "\nname=" + Record.Name + "\nurl=" + Record.URL +
            "\nsize=" + std::to_string(Record.Size) + "\nvalidator=" + Record.Validator +
            "\nboot=" + Record.Boot + "\ndurable=" + std::to_string(Record.Durable) + "\n";
    char check[32];
    // The check covers the header and every key line, newlines included. A text whose CRC is
    // 0x1a2b is closed by "check=00001a2b\n", always 15 bytes, which is what Decode depends on.
    std::snprintf(check, sizeof check, "check=%08x\n", unsigned(Crc(text)));
    return text + check;
}

bool DecodePartialRecord(std::string_view Text, TPartialRecord& Record) {
    // The check line closes the record: a record cut short has none.
    constexpr size_t kCheck = 6 + 8 + 1; // "check=" + 8 hex digits + "\n"
    if (Text.size() < kCheck || Text.back() != '\n') return false;
    // The body is everything before the last 15 bytes; the check keeps "check=" and the 8 digits,
    // without the final newline.
    const std::string_view body = Text.substr(0, Text.size() - kCheck);
    const std::string_view check = Text.substr(Text.size() - kCheck, kCheck - 1);
    if (check.substr(0, 6) != "check=") return false;
    uint32_t want = 0;
    auto [end, ec] = std::from_chars(check.data() + 6, check.data() + check.size(), want, 16);
    // The whole hex field must parse, and the CRC of the body must match: a torn or altered record
    // fails here.
    if (ec != std::errc() || end != check.data() + check.size() || Crc(body) != want) return false;

    TPartialRecord r;
    std::string_view rest = body;
    auto line = [&rest](std::string_view& Out) {
        const size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return false;
        Out = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        return true;
    };
    // An empty value is written as "key=".
    auto value = [&](std::string_view Key, std::string& Out) {
        std::string_view l;
        if (!line(l) || l.substr(0, Key.size()) != Key || l.size() <= Key.size() ||
            l[Key.size()] != '=')
            return false;
        Out.assign(l.substr(Key.size() + 1));
        return true;
    };
    auto number = [&](std::string_view Key, int64_t& Out) {
        std::string text;
        if (!value(Key, text)) return false;
        auto [stop, err] = std::from_chars(text.data(), text.data() + text.size(), Out);
        // from_chars takes a leading minus, so negatives are refused separately, and the value
        // must be all digits.
        return err == std::errc() && stop == text.data() + text.size() && Out >= 0;
    };
    // An earlier form of the record (another header) is refused: its part is
    // started over.
    std::string_view head;
    // The fields must come in this order, each once, and nothing may follow the durable line.
    if (!line(head) || head != kHeader || !value("name", r.Name) || !value("url", r.URL) ||
        !number("size", r.Size) || !value("validator", r.Validator) || !value("boot", r.Boot) ||
        !number("durable", r.Durable) || !rest.empty())
        return false;
    // Only the one way of writing it (no leading zeros, lower-case check).
    if (r.Name.empty() || EncodePartialRecord(r) != Text) return false;
    Record = std::move(r);
    return true;
}

std::string CurrentBootId() {
    // The variable replaces the real identity only when it is set and non-empty.
    if (const char* test = std::getenv("VESK_TEST_BOOT_ID"); test && *test) return test;
#ifdef _WIN32
    // No boot identity to read: only bytes recorded as durable are continued.
    return {};
#else
    const char* path = "/proc/sys/kernel/random/boot_id";
    std::string id;
    if (FILE* f = std::fopen(path, "re")) {
        char buf[128];
        // Only the first line is read, up to 127 bytes.
        if (std::fgets(buf, sizeof buf, f)) id = buf;
        std::fclose(f);
    }
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    // Save stamps this value into every record, and Encode would refuse a record with a control
    // character in it. An id that still holds one after the trailing newline and spaces are
    // stripped is therefore dropped as empty.
    return HasControl(id) ? std::string() : id;
#endif
}

int64_t ResumableLength(const TPartialRecord& Record, int64_t PartSize, std::string_view Boot) {
    // An empty or missing part has nothing to continue, whatever the record says.
    if (PartSize <= 0) return 0;
    // With PartSize 1000 and Durable 600: the same non-empty boot gives 1000. Another boot, or an
    // empty current boot even against an empty recorded one, gives 600. With Durable 1500 the
    // result is 1000, since the part holds no more.
    if (!Boot.empty() && Record.Boot == Boot) return PartSize;
    return std::min(Record.Durable, PartSize);
}

TDownloadStore::TDownloadStore(std::string GameDir)
    : fFolder(JoinPath(GameDir, cDownloadFolder)), fBoot(CurrentBootId()) {}

std::string TDownloadStore::PartPath(const std::string& Name) const {
    return JoinPath(fFolder, KeyOf(Name) + std::string(kPart));
}

std::string TDownloadStore::RecordPath(const std::string& Name) const {
    return JoinPath(fFolder, KeyOf(Name) + std::string(kRecord));
}

bool TDownloadStore::Prepare() {
    if (DirectoryExists(fFolder)) return true;
    // An existing path that is not a directory is refused, not removed.
    if (PathExists(fFolder)) return false; // a file or link of that name: not ours
    // EEXIST is accepted because another process may make the folder between the checks; the final
    // DirectoryExists decides.
    if (const int err = MakeFolder(fFolder); err != 0 && err != EEXIST) return false;
    // Flushing the parent makes the new folder's entry survive a power cut before records are made
    // durable in it.
    SyncDirectory(ExtractFileDir(fFolder));
    return DirectoryExists(fFolder);
}

namespace {

bool ReadSmall(const std::string& Path, std::string& Out) {
    const int fd = OpenNoFollow(Path, false);
    if (fd < 0) return false;
    Out.clear();
    char buf[4096];
    bool ok = true;
    for (;;) {
        const int64_t n = ReadFromFd(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop with false; zero bytes means end of file.
        if (n < 0) ok = false;
        if (n <= 0) break;
        Out.append(buf, size_t(n));
        // A record is a few lines: anything larger is not one.
        if (Out.size() > 64 * 1024) {
            ok = false;
            break;
        }
    }
    CloseFd(fd);
    return ok;
}

} // namespace

bool TDownloadStore::Load(const std::string& Name, TPartialRecord& Record) const {
    std::string text;
    TPartialRecord r;
    // A record under Name's key that names another patch, because of a hash collision or a copied
    // file, is not Name's. Record is left untouched on every failure.
    if (!ReadSmall(RecordPath(Name), text) || !DecodePartialRecord(text, r) || r.Name != Name)
        return false;
    Record = std::move(r);
    return true;
}

bool TDownloadStore::Save(const TPartialRecord& Record) {
    TPartialRecord stamped = Record;
    // The caller's Boot is replaced with this store's; Durable is kept as given.
    stamped.Boot = fBoot;
    const std::string text = EncodePartialRecord(stamped);
    if (text.empty()) return false;
    const std::string path = RecordPath(Record.Name);
    // KEY.rec becomes KEY.rec.new, so an unfinished side file never carries the record suffix.
    const std::string side = path.substr(0, path.size() - kRecord.size()) + std::string(kNew);
    const int fd = OpenNoFollow(side, true);
    if (fd < 0) return false;
    // The flush comes before the rename, so a crash at any point leaves either the old record or
    // the whole new one. A leftover side file is removed by Sweep.
    const bool written = WriteAll(fd, text) && SyncFd(fd) == 0;
    CloseFd(fd);
    // On failure any old record stays as it was and the side file is deleted.
    if (!written || !RenameFile(side, path)) {
        DeleteFile(side);
        return false;
    }
    // Flushing the folder makes the rename itself survive a power cut.
    SyncDirectory(fFolder);
    return true;
}

void TDownloadStore::DropRecord(const std::string& Name) {
    DeleteFile(RecordPath(Name));
}

void TDownloadStore::Drop(const std::string& Name) {
    // The record first: bytes without a record are never continued.
    DropRecord(Name);
    DeleteFile(PartPath(Name));
}

void TDownloadStore::Sweep(const std::set<std::string>& Pending, std::chrono::seconds MaxAge) {
    if (!DirectoryExists(fFolder)) return;
    for (const std::string& name : ListDirectory(fFolder)) {
        const std::string path = JoinPath(fFolder, name);
        if (EndsWith(name, kRecord)) {
            const std::string key = name.substr(0, name.size() - kRecord.size());
            std::string text;
            TPartialRecord r;
            // A record is valid only if it decodes, names a patch whose hash is this file's key,
            // and that patch is still in Pending.
            const bool valid = ReadSmall(path, text) && DecodePartialRecord(text, r) &&
                               KeyOf(r.Name) == key && Pending.count(r.Name);
            const std::string part = JoinPath(fFolder, key + std::string(kPart));
            int64_t age = 0;
            // When FileAge fails, as for a missing part, the record counts as stale, so a record
            // without its part is removed. An age equal to MaxAge is stale too.
            const bool fresh = FileAge(part, age) && std::chrono::seconds(age) < MaxAge;
            // The record is deleted before its part, so a run never finds a record for missing
            // bytes.
            if (!valid || !fresh) {
                DeleteFile(path);
                DeleteFile(part);
            }
        } else if (EndsWith(name, kPart)) {
            // A part whose record is gone (or never was written) is not
            // continued, so it only takes room.
            const std::string key = name.substr(0, name.size() - kPart.size());
            // A part whose record exists but fails the checks is removed in the record branch
            // instead.
            if (!PathExists(JoinPath(fFolder, key + std::string(kRecord)))) DeleteFile(path);
        } else if (EndsWith(name, kNew) || EndsWith(name, ".part.temp")) {
            // A record whose save was cut off, or what an archive being
            // applied was inflated into when the run ended.
            DeleteFile(path);
        }
    }
}

} // namespace vesk
