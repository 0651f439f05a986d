#pragma once
// A tree of typed, named tags kept in one compressed file: the status file.
#include "platform/Streams.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

enum TTagTypes : uint8_t {
    TAG_End = 0,
    TAG_Byte = 1,
    TAG_Short = 2,
    TAG_Int = 3,
    TAG_Long = 4,
    TAG_Float = 5,
    TAG_Double = 6,
    TAG_ByteArray = 7,
    TAG_String = 8,
    TAG_List = 9,
    TAG_Compound = 10,
};

const char* TagTypeName(TTagTypes t);

// A tag is linked into its parent the moment it is created: the parent's Add
// takes ownership. A tag without a parent belongs to whoever created it.
class TTag {
public:
    TTag(std::string AName, TTag* AParent);
    virtual ~TTag() = default;
    TTag(const TTag&) = delete;
    TTag& operator=(const TTag&) = delete;

    virtual TTagTypes TagType() const = 0;
    // Links a child. The base ignores it (and the caller keeps ownership).
    virtual void Add(const std::string& AName, TTag* ATag);
    virtual TTag* Get(const std::string& AName) const;

    std::string Name;
    TTag* Parent = nullptr;

protected:
    // Derived constructors call this once they are complete, so the parent
    // never sees a half-built tag.
    void Link();
};

template <class T, TTagTypes Id> class TTagValue : public TTag {
public:
    TTagValue(std::string AName, TTag* AParent, T AValue = T{})
        : TTag(std::move(AName), AParent), Value(AValue) {
        Link();
    }
    TTagTypes TagType() const override { return Id; }
    T Value;
};

using TTagByte = TTagValue<uint8_t, TAG_Byte>;
using TTagShort = TTagValue<int16_t, TAG_Short>;
using TTagInt = TTagValue<int32_t, TAG_Int>;
using TTagLong = TTagValue<int64_t, TAG_Long>;
using TTagFloat = TTagValue<float, TAG_Float>;
using TTagDouble = TTagValue<double, TAG_Double>;

class TTagString : public TTag {
public:
    TTagString(std::string AName, TTag* AParent, std::string AValue = {})
        : TTag(std::move(AName), AParent), Value(std::move(AValue)) {
        Link();
    }
    TTagTypes TagType() const override { return TAG_String; }
    std::string Value; // 8-bit bytes as stored
};

class TTagByteArray : public TTag {
public:
    TTagByteArray(std::string AName, TTag* AParent) : TTag(std::move(AName), AParent) { Link(); }
    TTagTypes TagType() const override { return TAG_ByteArray; }
    TMemoryStream Data;
};

class TTagList : public TTag {
public:
    TTagList(std::string AName, TTag* AParent, TTagTypes ATagID = TAG_End)
        : TTag(std::move(AName), AParent), TagID(ATagID) {
        Link();
    }
    TTagTypes TagType() const override { return TAG_List; }
    // Appends; the name is ignored.
    void Add(const std::string& AName, TTag* ATag) override;

    TTagTypes TagID;
    std::vector<std::unique_ptr<TTag>> List;
};

class TTagCompound : public TTag {
public:
    TTagCompound(std::string AName, TTag* AParent) : TTag(std::move(AName), AParent) { Link(); }
    TTagTypes TagType() const override { return TAG_Compound; }
    // Raises ENBTError when the name is already present.
    void Add(const std::string& AName, TTag* ATag) override;
    TTag* Get(const std::string& AName) const override;
    // Destroys the child of that name; false when there is none.
    bool Remove(const std::string& AName);
    void Clear();

    std::map<std::string, std::unique_ptr<TTag>> List;
};

class ENBTError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TNBTClass {
public:
    TNBTClass();
    virtual ~TNBTClass() = default;
    TNBTClass(const TNBTClass&) = delete;
    TNBTClass& operator=(const TNBTClass&) = delete;

    // Reads the file into the tree. False when no file exists (the tree is
    // untouched) or when it cannot be read or parsed (the tree is empty).
    virtual bool Load(const std::string& FileName);
    // Writes the tree to FileName (empty: the loaded name). The file is
    // written beside the old one under a name of its own (no second writer
    // can share it), made durable and renamed over it, so a crash leaves
    // either the old file or the new one, never a partial one. On failure
    // SaveError tells why.
    bool Save(const std::string& FileName = "");
    const std::string& SaveError() const { return fSaveError; }
    // Deletes the side files that saves of Target left when their writer was
    // killed before the rename (Target + "." + six letters or digits). Only a
    // caller that keeps every other writer of Target out may call it.
    static void RemoveStaleSaves(const std::string& Target);
    void Unload() { fRoot->Clear(); }

    // A path of names separated by ":" (or blanks), from SourceTag or the
    // root; null when a component is missing or the key is empty.
    TTag* GetTag(std::string_view Key, TTag* SourceTag = nullptr) const;

    TTagCompound* Root() const { return fRoot.get(); }
    const std::string& FileName() const { return fFileName; }
    bool Loaded() const { return fLoaded; }

    // The uncompressed tag stream: the root's children, then TAG_End.
    std::string WriteTagStream() const;
    // Replaces the tree by a parsed tag stream. A malformed stream (unknown
    // type, data running past the end, a repeated name, nesting too deep)
    // leaves the tree empty and gives false.
    bool ReadTagStream(std::string_view Data);

private:
    std::unique_ptr<TTagCompound> fRoot;
    std::string fFileName;
    bool fLoaded = false;
    std::string fSaveError;
};

// The largest uncompressed tag stream the reader accepts; the store holds a
// handful of tags, so anything near this is damaged or hostile.
inline constexpr int64_t kNBTMaxStream = 64 << 20;

} // namespace vesk
