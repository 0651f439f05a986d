/*
 * Turns big-endian tag streams into a tree of TTag objects and back, and keeps that tree in a
 * gzip-compressed file. TTagReader walks a byte view and creates each tag with its parent, whose
 * Add takes ownership through the constructor's Link. TTagWriter walks the tree back into bytes.
 * TNBTClass owns the root compound: Load decompresses and hands the stream to ReadTagStream, Save
 * writes a side file and renames it over the target, and GetTag follows a path of names. A parse
 * failure leaves the root empty rather than half filled.
 */
#include "patch/NBTClass.h"

#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/RawIO.h"
#include "storage/Gzip.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vesk {

const char* TagTypeName(TTagTypes t) {
    static const char* const names[] = {"End",    "Byte",      "Short",  "Int",  "Long",    "Float",
                                        "Double", "ByteArray", "String", "List", "Compound"};
    // The table holds eleven names for types 0 to 10, and the type is unsigned, so only the upper
    // bound needs a check: 9 gives "List", 11 gives "Unknown".
    return t <= TAG_Compound ? names[t] : "Unknown";
}

TTag::TTag(std::string AName, TTag* AParent) : Name(std::move(AName)), Parent(AParent) {}

void TTag::Link() {
    // The root has no parent and is linked nowhere. A compound parent's Add throws on a repeated
    // name, and ReadTagStream turns that into an empty tree and false.
    if (Parent) Parent->Add(Name, this);
}

// Value tags hold no children, so the base drops the link.
void TTag::Add(const std::string&, TTag*) {}

TTag* TTag::Get(const std::string&) const {
    return nullptr;
}

// Appends a tag of any type; the writer later skips elements whose type differs from TagID.
void TTagList::Add(const std::string&, TTag* ATag) {
    List.emplace_back(ATag);
}

void TTagCompound::Add(const std::string& AName, TTag* ATag) {
    // Checked before emplace, so a repeated name raises and the existing child is kept rather than
    // replaced.
    if (List.count(AName)) throw ENBTError("Duplicate tag name '" + AName + "'");
    List.emplace(AName, std::unique_ptr<TTag>(ATag));
}

TTag* TTagCompound::Get(const std::string& AName) const {
    auto it = List.find(AName);
    return it == List.end() ? nullptr : it->second.get();
}

bool TTagCompound::Remove(const std::string& AName) {
    return List.erase(AName) > 0;
}

void TTagCompound::Clear() {
    List.clear();
}

namespace {

// Each list element and compound child is read one level deeper than its parent, starting at 1 for
// the root's children, so a stream nesting 257 levels fails.
constexpr int kMaxDepth = 256;

// Smallest payload of one element of each type, so a list count can be
// checked against the bytes left before anything is allocated.
size_t MinPayload(TTagTypes t) {
    // Indexed by type: a List needs its element type and count (5), a Compound at least its
    // TAG_End (1), a String its length (2), a ByteArray its count (4). For example, a million Int
    // elements need 4,000,000 bytes left.
    static const size_t sizes[] = {0, 1, 2, 4, 8, 4, 8, 4, 2, 5, 1};
    return sizes[t];
}

class TTagReader {
public:
    explicit TTagReader(std::string_view d) : fData(d) {}

    // Empty data gives an empty tree, and a stream that ends at a tag boundary without the root's
    // TAG_End is accepted.
    void ReadRoot(TTagCompound& Root) {
        // The root's children run until its TAG_End or the end of the data.
        while (fPos < fData.size()) {
            if (!ReadNamed(Root, 1)) return;
        }
    }

private:
    std::string_view fData;
    size_t fPos = 0;

    [[noreturn]] static void Malformed() { throw ENBTError("Malformed tag stream"); }

    const uint8_t* Take(size_t n) {
        // Written as a subtraction so a huge n cannot overflow fPos + n; fPos never exceeds the
        // size, so the subtraction cannot wrap.
        if (fData.size() - fPos < n) Malformed();
        const auto* p = reinterpret_cast<const uint8_t*>(fData.data() + fPos);
        fPos += n;
        return p;
    }
    // Assembles the value most significant byte first: bytes 01 02 read as uint16_t give 0x0102 =
    // 258.
    template <class U> U BE() {
        const uint8_t* p = Take(sizeof(U));
        U v = 0;
        for (size_t i = 0; i < sizeof(U); ++i)
            v = U(U(v << 8) | p[i]);
        return v;
    }
    std::string Bytes(size_t n) {
        const uint8_t* p = Take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    TTagTypes Type() {
        const uint8_t t = BE<uint8_t>();
        // Only types 0 to 10 are known; any other byte makes the whole stream malformed.
        if (t > TAG_Compound) Malformed();
        return TTagTypes(t);
    }

    // Reads one named tag into Parent; false when it was the closing TAG_End.
    bool ReadNamed(TTag& Parent, int Depth) {
        const TTagTypes t = Type();
        if (t == TAG_End) return false;
        // Names carry a 16-bit length, so a name is at most 65535 bytes.
        std::string name = Bytes(BE<uint16_t>());
        ReadPayload(t, std::move(name), Parent, Depth);
        return true;
    }

    // The depth check sits here so that list elements and compound children both count toward the
    // limit.
    void ReadPayload(TTagTypes t, std::string Name, TTag& Parent, int Depth) {
        if (Depth > kMaxDepth) Malformed();
        switch (t) {
        case TAG_Byte: {
            const auto v = BE<uint8_t>();
            // The pointer is not kept: the constructor's Link hands the new tag to Parent, which
            // owns it from then on.
            new TTagByte(std::move(Name), &Parent, v);
        } break;
        case TAG_Short: {
            const auto v = int16_t(BE<uint16_t>());
            new TTagShort(std::move(Name), &Parent, v);
        } break;
        case TAG_Int: {
            const auto v = int32_t(BE<uint32_t>());
            new TTagInt(std::move(Name), &Parent, v);
        } break;
        case TAG_Long: {
            const auto v = int64_t(BE<uint64_t>());
            new TTagLong(std::move(Name), &Parent, v);
        } break;
        case TAG_Float: {
            // bit_cast reinterprets the stored bits as the floating value without conversion.
            const auto v = std::bit_cast<float>(BE<uint32_t>());
            new TTagFloat(std::move(Name), &Parent, v);
        } break;
        case TAG_Double: {
            const auto v = std::bit_cast<double>(BE<uint64_t>());
            new TTagDouble(std::move(Name), &Parent, v);
        } break;
        case TAG_ByteArray: {
            const uint32_t n = BE<uint32_t>();
            // Taken before the tag is allocated, so a count past the end of the data throws first.
            const uint8_t* p = Take(n);
            auto* tag = new TTagByteArray(std::move(Name), &Parent);
            tag->Data.WriteBuffer(p, n);
            tag->Data.SetPosition(0);
            break;
        }
        case TAG_String: {
            std::string v = Bytes(BE<uint16_t>());
            new TTagString(std::move(Name), &Parent, std::move(v));
            break;
        }
        case TAG_List: {
            const TTagTypes elem = Type();
            const uint32_t count = BE<uint32_t>();
            // Elements of TAG_End carry nothing, so a count of them would loop
            // without reading; only an empty list may have that type.
            if (elem == TAG_End ? count != 0
                                : uint64_t(count) * MinPayload(elem) > fData.size() - fPos)
                Malformed();
            // Created only after the check, so reserve is bounded by the bytes left, and by zero
            // for a TAG_End list.
            auto* list = new TTagList(std::move(Name), &Parent, elem);
            list->List.reserve(count);
            for (uint32_t i = 0; i < count; ++i)
                ReadPayload(elem, std::string(), *list, Depth + 1);
            break;
        }
        case TAG_Compound: {
            auto* c = new TTagCompound(std::move(Name), &Parent);
            // Stops at the child TAG_End; data that ends before it throws from Take.
            while (ReadNamed(*c, Depth + 1)) {
            }
            break;
        }
        // ReadNamed returns before reaching here with TAG_End, and a TAG_End list has no elements,
        // so no stream that passes the checks above gets here.
        case TAG_End:
            Malformed();
        }
    }
};

class TTagWriter {
public:
    // The output collects here; WriteTagStream moves it out at the end.
    std::string fOut;

    void Named(const TTag& t) {
        // A tag reporting End or an unknown type is skipped whole, with no type byte or name.
        if (t.TagType() > TAG_Compound || t.TagType() == TAG_End) return;
        Put<uint8_t>(t.TagType());
        Str(t.Name);
        Payload(t);
    }
    void End() { Put<uint8_t>(TAG_End); }

    void Payload(const TTag& t) {
        switch (t.TagType()) {
        case TAG_Byte:
            Put<uint8_t>(static_cast<const TTagByte&>(t).Value);
            break;
        case TAG_Short:
            Put<uint16_t>(uint16_t(static_cast<const TTagShort&>(t).Value));
            break;
        case TAG_Int:
            Put<uint32_t>(uint32_t(static_cast<const TTagInt&>(t).Value));
            break;
        case TAG_Long:
            Put<uint64_t>(uint64_t(static_cast<const TTagLong&>(t).Value));
            break;
        case TAG_Float:
            Put<uint32_t>(std::bit_cast<uint32_t>(static_cast<const TTagFloat&>(t).Value));
            break;
        case TAG_Double:
            Put<uint64_t>(std::bit_cast<uint64_t>(static_cast<const TTagDouble&>(t).Value));
            break;
        case TAG_ByteArray: {
            std::string_view d = static_cast<const TTagByteArray&>(t).Data.View();
            Put<uint32_t>(uint32_t(d.size()));
            fOut.append(d);
            break;
        }
        case TAG_String:
            Str(static_cast<const TTagString&>(t).Value);
            break;
        case TAG_List: {
            const auto& l = static_cast<const TTagList&>(t);
            // Only elements of the list's own type can be read back.
            size_t n = 0;
            // The count precedes the elements, so matching ones are counted first: an Int list
            // holding three Ints and a String writes count 3 and only the three Ints.
            for (const auto& e : l.List)
                n += e->TagType() == l.TagID;
            Put<uint8_t>(l.TagID);
            Put<uint32_t>(uint32_t(n));
            for (const auto& e : l.List)
                if (e->TagType() == l.TagID) Payload(*e);
            break;
        }
        case TAG_Compound:
            // Children come out in the map's sorted name order, not the order they were read.
            for (const auto& [name, child] : static_cast<const TTagCompound&>(t).List)
                Named(*child);
            End();
            break;
        case TAG_End:
            break;
        }
    }

private:
    template <class U> void Put(U v) {
        // Most significant byte first: Put<uint16_t>(258) pushes 01, then 02.
        for (int i = int(sizeof(U)) - 1; i >= 0; --i)
            fOut.push_back(char(uint8_t(v >> (8 * i))));
    }
    void Str(const std::string& s) {
        // Lengths are 16 bits wide; a longer text is cut rather than written
        // with a length that would corrupt the rest of the stream.
        const size_t n = std::min<size_t>(s.size(), 0xFFFF);
        Put<uint16_t>(uint16_t(n));
        fOut.append(s, 0, n);
    }
};

} // namespace

// The root's own name is never written; only its children and a closing TAG_End are.
TNBTClass::TNBTClass() : fRoot(std::make_unique<TTagCompound>("_ROOT_", nullptr)) {}

bool TNBTClass::ReadTagStream(std::string_view Data) {
    // Cleared before parsing and again on failure, so children linked before the error are dropped
    // too.
    fRoot->Clear();
    try {
        TTagReader(Data).ReadRoot(*fRoot);
        return true;
    } catch (const ENBTError&) {
        fRoot->Clear();
        return false;
    }
}

std::string TNBTClass::WriteTagStream() const {
    // The root gets no type or name header: its children, then one TAG_End, which ReadRoot
    // accepts.
    TTagWriter w;
    for (const auto& [name, child] : fRoot->List)
        w.Named(*child);
    w.End();
    return std::move(w.fOut);
}

bool TNBTClass::Load(const std::string& FileName) {
    fFileName.clear();
    // A missing file returns before the tree is cleared, so the tree is kept in that case.
    if (!FileExists(FileName)) return false;
    fRoot->Clear();
    fFileName = FileName;
    TMemoryStream plain;
    try {
        TFileStream f(FileName, fmOpenRead);
        // kNBTMaxStream bounds the decompressed size, so a damaged file cannot grow the buffer
        // without limit.
        GzipReadStream(f, plain, kNBTMaxStream);
    } catch (const EVeskError&) {
        return false;
    }
    if (!ReadTagStream(plain.View())) return false;
    fLoaded = true;
    return true;
}

bool TNBTClass::Save(const std::string& FileName) {
    fSaveError.clear();
    const std::string target = FileName.empty() ? fFileName : FileName;
    if (target.empty()) {
        fSaveError = "no file name";
        return false;
    }
    auto fail = [&](int Err) {
        fSaveError = std::strerror(Err);
        return false;
    };
    // A name made by the system for this writer alone: two processes saving
    // at once never write into one side file.
    std::string temp = target + ".XXXXXX";
    const int fd = CreateUniqueFile(temp);
    if (fd < 0) return fail(errno);
    try {
        TMemoryStream tags(WriteTagStream());
        {
            // The stream lives in its own block so it is done with the file before CloseFd reports
            // the close result, which can carry a delayed write error.
            TFileStream f(fd, temp);
            GzipWriteStream(tags, f);
            f.Flush();
        }
        if (const int err = CloseFd(fd); err != 0) {
            DeleteFile(temp);
            return fail(err);
        }
    } catch (const EStreamError& e) {
        CloseFd(fd);
        DeleteFile(temp);
        // An error without a code is reported as EIO, so SaveError always gets a text.
        return fail(e.Code() ? e.Code() : EIO);
    } catch (const EVeskError& e) {
        CloseFd(fd);
        DeleteFile(temp);
        fSaveError = e.what();
        return false;
    }
    // The data is complete and closed before the rename, so the target names either the old file
    // or the new one.
    if (!RenameFile(temp, target)) {
        const int err = errno;
        DeleteFile(temp);
        return fail(err);
    }
    const std::string dir = ExtractFileDir(target);
    // Syncs the folder so the rename itself persists; "." stands for a target with no folder.
    SyncDirectory(dir.empty() ? "." : dir);
    return true;
}

void TNBTClass::RemoveStaleSaves(const std::string& Target) {
    if (Target.empty()) return;
    const std::string dir = ExtractFileDir(Target);
    // The leaf starts after the separator that follows the folder, hence the + 1.
    const std::string leaf = Target.substr(dir.empty() ? 0 : dir.size() + 1);
    for (const std::string& name : ListDirectory(dir.empty() ? "." : dir)) {
        // The names mkostemp makes for Save: the target's name, ".", and six
        // letters or digits.
        if (name.size() != leaf.size() + 7 || name.compare(0, leaf.size(), leaf) != 0 ||
            name[leaf.size()] != '.')
            continue;
        bool made = true;
        for (size_t i = leaf.size() + 1; i < name.size(); ++i)
            made = made && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
        if (made) DeleteFile(JoinPath(dir.empty() ? "." : dir, name));
    }
}

TTag* TNBTClass::GetTag(std::string_view Key, TTag* SourceTag) const {
    TTag* cur = SourceTag ? SourceTag : fRoot.get();
    bool any = false;
    size_t i = 0;
    while (i < Key.size()) {
        // Repeated separators are skipped, so "a::b" and "a b" both find b inside a.
        if (Key[i] == ':' || Key[i] == ' ') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < Key.size() && Key[j] != ':' && Key[j] != ' ')
            ++j;
        // A non-compound tag answers Get with null through the base, so a path that continues past
        // a value ends in null.
        cur = cur->Get(std::string(Key.substr(i, j - i)));
        if (!cur) return nullptr;
        any = true;
        i = j;
    }
    // A key made only of separators finds no name and gives null, not the starting tag.
    return any ? cur : nullptr;
}

} // namespace vesk
