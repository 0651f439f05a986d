#include "storage/HashList.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vesk {

namespace {

// One byte of the bucket hash. The ELF step folds the top nibble back into
// bits 4-7 and clears it; clearing it can wait until the end, since the next
// shift pushes it out of the word before it could matter.
inline uint32_t ElfStep(uint32_t h, uint32_t b) {
    const uint32_t x = (h << 4) + b;
    return x ^ ((x >> 24) & 0xF0u);
}
inline uint32_t CheckEven(uint32_t c, uint32_t b) {
    return c ^ ((c << 7) ^ b ^ (c >> 3));
}
inline uint32_t CheckOdd(uint32_t c, uint32_t b) {
    return c ^ ~((c << 11) ^ b ^ (c >> 5));
}
constexpr uint32_t kCheckSeed = 0xAAAAAAAAu;
constexpr uint32_t kElfMask = 0x0FFFFFFFu;

// Both hashes in one pass: they are independent chains, so the processor
// overlaps them.
inline void BothHashes(const unsigned char* p, size_t n, uint32_t& Bucket, uint32_t& Check) {
    uint32_t h = 0, c = kCheckSeed;
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        h = ElfStep(ElfStep(h, p[i]), p[i + 1]);
        c = CheckOdd(CheckEven(c, p[i]), p[i + 1]);
    }
    if (i < n) {
        h = ElfStep(h, p[i]);
        c = CheckEven(c, p[i]);
    }
    Bucket = h & kElfMask;
    Check = c;
}

#if defined(__SSE2__)

// Four names side by side in the 32-bit lanes of a vector: the same steps as
// BothHashes on every lane at once.
struct TFourLanes {
    __m128i H, C;       // bucket and check hash
    __m128i Lengths;    // of the four names
    size_t Common = 0;  // the shortest length
    size_t Longest = 0; // the longest
    __m128i Column[16]; // the byte of each name at positions At..At+15
};

inline void StartLanes(TFourLanes& L, const std::string_view* Names) {
    L.H = _mm_setzero_si128();
    L.C = _mm_set1_epi32(static_cast<int>(kCheckSeed));
    L.Common = L.Longest = Names[0].size();
    int len[4];
    for (int k = 0; k < 4; ++k) {
        L.Common = std::min(L.Common, Names[k].size());
        L.Longest = std::max(L.Longest, Names[k].size());
        len[k] = static_cast<int>(std::min<size_t>(Names[k].size(), INT32_MAX));
    }
    L.Lengths = _mm_set_epi32(len[3], len[2], len[1], len[0]);
}

// Sixteen bytes of a name from At on. Bytes past its end are never hashed
// (their steps are masked), so they may be anything: within one page they
// are read as they lie, which spares a copy per name and block.
__attribute__((no_sanitize_address)) inline __m128i Load16(std::string_view Name, size_t At) {
    const char* p = Name.data() + At;
    if (At + 16 <= Name.size() || (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    alignas(16) unsigned char tail[16] = {};
    if (At < Name.size()) std::memcpy(tail, p, Name.size() - At);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
}

// Loads sixteen bytes of each name from At on and turns them so that
// Column[j] holds the four names' bytes at At + j.
inline void LoadColumns(TFourLanes& L, const std::string_view* Names, size_t At) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v[4] = {Load16(Names[0], At), Load16(Names[1], At), Load16(Names[2], At),
                          Load16(Names[3], At)};
    const __m128i ab0 = _mm_unpacklo_epi8(v[0], v[1]), ab1 = _mm_unpackhi_epi8(v[0], v[1]);
    const __m128i cd0 = _mm_unpacklo_epi8(v[2], v[3]), cd1 = _mm_unpackhi_epi8(v[2], v[3]);
    const __m128i quad[4] = {_mm_unpacklo_epi16(ab0, cd0), _mm_unpackhi_epi16(ab0, cd0),
                             _mm_unpacklo_epi16(ab1, cd1), _mm_unpackhi_epi16(ab1, cd1)};
    for (int q = 0; q < 4; ++q) {
        const __m128i lo = _mm_unpacklo_epi8(quad[q], zero);
        const __m128i hi = _mm_unpackhi_epi8(quad[q], zero);
        L.Column[4 * q] = _mm_unpacklo_epi16(lo, zero);
        L.Column[4 * q + 1] = _mm_unpackhi_epi16(lo, zero);
        L.Column[4 * q + 2] = _mm_unpacklo_epi16(hi, zero);
        L.Column[4 * q + 3] = _mm_unpackhi_epi16(hi, zero);
    }
}

// Two steps, bytes at an even position and the one after it.
template <bool Masked> inline void TwoSteps(TFourLanes& L, __m128i B0, __m128i B1, size_t Pos) {
    const __m128i nibble = _mm_set1_epi32(0xF0);
    __m128i x = _mm_add_epi32(_mm_slli_epi32(L.H, 4), B0);
    __m128i h = _mm_xor_si128(x, _mm_and_si128(_mm_srli_epi32(x, 24), nibble));
    __m128i c = _mm_xor_si128(
        L.C, _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(L.C, 7), B0), _mm_srli_epi32(L.C, 3)));
    if (Masked) {
        const __m128i live = _mm_cmpgt_epi32(L.Lengths, _mm_set1_epi32(static_cast<int>(Pos)));
        h = _mm_or_si128(_mm_and_si128(live, h), _mm_andnot_si128(live, L.H));
        c = _mm_or_si128(_mm_and_si128(live, c), _mm_andnot_si128(live, L.C));
    }
    x = _mm_add_epi32(_mm_slli_epi32(h, 4), B1);
    __m128i h2 = _mm_xor_si128(x, _mm_and_si128(_mm_srli_epi32(x, 24), nibble));
    // c ^ ~((c << 11) ^ b ^ (c >> 5)), the complement folded into an andnot
    __m128i c2 =
        _mm_xor_si128(c, _mm_andnot_si128(_mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(c, 11), B1),
                                                        _mm_srli_epi32(c, 5)),
                                          _mm_set1_epi32(-1)));
    if (Masked) {
        const __m128i live = _mm_cmpgt_epi32(L.Lengths, _mm_set1_epi32(static_cast<int>(Pos + 1)));
        h2 = _mm_or_si128(_mm_and_si128(live, h2), _mm_andnot_si128(live, h));
        c2 = _mm_or_si128(_mm_and_si128(live, c2), _mm_andnot_si128(live, c));
    }
    L.H = h2;
    L.C = c2;
}

inline void FinishLanes(const TFourLanes& L, uint32_t* Bucket, uint32_t* Check) {
    alignas(16) uint32_t hs[4], cs[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(hs), L.H);
    _mm_store_si128(reinterpret_cast<__m128i*>(cs), L.C);
    for (int k = 0; k < 4; ++k) {
        Bucket[k] = hs[k] & kElfMask;
        Check[k] = cs[k];
    }
}

// Eight names, as two vectors of four whose steps interleave: each step of
// one vector waits for the step before it, and the other fills the wait.
// Bytes come in sixteen at a time per name; a lane whose name has ended
// keeps its values.
void EightHashes(const std::string_view* Names, uint32_t* Bucket, uint32_t* Check) {
    TFourLanes a, b;
    StartLanes(a, Names);
    StartLanes(b, Names + 4);
    const size_t common = std::min(a.Common, b.Common);
    const size_t longest = std::max(a.Longest, b.Longest);
    for (size_t at = 0; at < longest; at += 16) {
        LoadColumns(a, Names, at);
        LoadColumns(b, Names + 4, at);
        for (size_t j = 0; j < 16 && at + j < longest; j += 2) {
            if (at + j + 2 <= common) {
                TwoSteps<false>(a, a.Column[j], a.Column[j + 1], at + j);
                TwoSteps<false>(b, b.Column[j], b.Column[j + 1], at + j);
            } else {
                TwoSteps<true>(a, a.Column[j], a.Column[j + 1], at + j);
                TwoSteps<true>(b, b.Column[j], b.Column[j + 1], at + j);
            }
        }
    }
    FinishLanes(a, Bucket, Check);
    FinishLanes(b, Bucket + 4, Check + 4);
}

void FourHashes(const std::string_view* Names, uint32_t* Bucket, uint32_t* Check) {
    TFourLanes a;
    StartLanes(a, Names);
    for (size_t at = 0; at < a.Longest; at += 16) {
        LoadColumns(a, Names, at);
        for (size_t j = 0; j < 16 && at + j < a.Longest; j += 2) {
            if (at + j + 2 <= a.Common)
                TwoSteps<false>(a, a.Column[j], a.Column[j + 1], at + j);
            else
                TwoSteps<true>(a, a.Column[j], a.Column[j + 1], at + j);
        }
    }
    FinishLanes(a, Bucket, Check);
}

#if defined(__x86_64__) || defined(__i386__)
#define VESK_HASH_AVX2 1

// Sixteen names as two vectors of eight lanes, on processors with AVX2: the
// same steps as EightHashes, twice as wide. Chosen at run time.
struct TEightLanes {
    __m256i H, C, Lengths;
    size_t Common = 0, Longest = 0;
    __m256i Column[16];
};

__attribute__((target("avx2"))) inline void StartLanes8(TEightLanes& L,
                                                        const std::string_view* Names) {
    L.H = _mm256_setzero_si256();
    L.C = _mm256_set1_epi32(static_cast<int>(kCheckSeed));
    L.Common = L.Longest = Names[0].size();
    int len[8];
    for (int k = 0; k < 8; ++k) {
        L.Common = std::min(L.Common, Names[k].size());
        L.Longest = std::max(L.Longest, Names[k].size());
        len[k] = static_cast<int>(std::min<size_t>(Names[k].size(), INT32_MAX));
    }
    L.Lengths = _mm256_setr_epi32(len[0], len[1], len[2], len[3], len[4], len[5], len[6], len[7]);
}

// Names 0-3 in the low halves, 4-7 in the high ones: the unpacking works in
// each half as LoadColumns does, and Column[j] ends up with the eight names'
// bytes at At + j in lane order.
__attribute__((target("avx2"))) inline void LoadColumns8(TEightLanes& L,
                                                         const std::string_view* Names, size_t At) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i v[4];
    for (int k = 0; k < 4; ++k)
        v[k] = _mm256_set_m128i(Load16(Names[k + 4], At), Load16(Names[k], At));
    const __m256i ab0 = _mm256_unpacklo_epi8(v[0], v[1]), ab1 = _mm256_unpackhi_epi8(v[0], v[1]);
    const __m256i cd0 = _mm256_unpacklo_epi8(v[2], v[3]), cd1 = _mm256_unpackhi_epi8(v[2], v[3]);
    const __m256i quad[4] = {_mm256_unpacklo_epi16(ab0, cd0), _mm256_unpackhi_epi16(ab0, cd0),
                             _mm256_unpacklo_epi16(ab1, cd1), _mm256_unpackhi_epi16(ab1, cd1)};
    for (int q = 0; q < 4; ++q) {
        const __m256i lo = _mm256_unpacklo_epi8(quad[q], zero);
        const __m256i hi = _mm256_unpackhi_epi8(quad[q], zero);
        L.Column[4 * q] = _mm256_unpacklo_epi16(lo, zero);
        L.Column[4 * q + 1] = _mm256_unpackhi_epi16(lo, zero);
        L.Column[4 * q + 2] = _mm256_unpacklo_epi16(hi, zero);
        L.Column[4 * q + 3] = _mm256_unpackhi_epi16(hi, zero);
    }
}

template <bool Masked>
__attribute__((target("avx2"))) inline void TwoSteps8(TEightLanes& L, __m256i B0, __m256i B1,
                                                      size_t Pos) {
    const __m256i nibble = _mm256_set1_epi32(0xF0);
    __m256i x = _mm256_add_epi32(_mm256_slli_epi32(L.H, 4), B0);
    __m256i h = _mm256_xor_si256(x, _mm256_and_si256(_mm256_srli_epi32(x, 24), nibble));
    __m256i c =
        _mm256_xor_si256(L.C, _mm256_xor_si256(_mm256_xor_si256(_mm256_slli_epi32(L.C, 7), B0),
                                               _mm256_srli_epi32(L.C, 3)));
    if (Masked) {
        const __m256i live =
            _mm256_cmpgt_epi32(L.Lengths, _mm256_set1_epi32(static_cast<int>(Pos)));
        h = _mm256_blendv_epi8(L.H, h, live);
        c = _mm256_blendv_epi8(L.C, c, live);
    }
    x = _mm256_add_epi32(_mm256_slli_epi32(h, 4), B1);
    __m256i h2 = _mm256_xor_si256(x, _mm256_and_si256(_mm256_srli_epi32(x, 24), nibble));
    __m256i c2 = _mm256_xor_si256(
        c, _mm256_andnot_si256(_mm256_xor_si256(_mm256_xor_si256(_mm256_slli_epi32(c, 11), B1),
                                                _mm256_srli_epi32(c, 5)),
                               _mm256_set1_epi32(-1)));
    if (Masked) {
        const __m256i live =
            _mm256_cmpgt_epi32(L.Lengths, _mm256_set1_epi32(static_cast<int>(Pos + 1)));
        h2 = _mm256_blendv_epi8(h, h2, live);
        c2 = _mm256_blendv_epi8(c, c2, live);
    }
    L.H = h2;
    L.C = c2;
}

__attribute__((target("avx2"))) void SixteenHashes(const std::string_view* Names, uint32_t* Bucket,
                                                   uint32_t* Check) {
    TEightLanes a, b;
    StartLanes8(a, Names);
    StartLanes8(b, Names + 8);
    const size_t common = std::min(a.Common, b.Common);
    const size_t longest = std::max(a.Longest, b.Longest);
    for (size_t at = 0; at < longest; at += 16) {
        LoadColumns8(a, Names, at);
        LoadColumns8(b, Names + 8, at);
        for (size_t j = 0; j < 16 && at + j < longest; j += 2) {
            if (at + j + 2 <= common) {
                TwoSteps8<false>(a, a.Column[j], a.Column[j + 1], at + j);
                TwoSteps8<false>(b, b.Column[j], b.Column[j + 1], at + j);
            } else {
                TwoSteps8<true>(a, a.Column[j], a.Column[j + 1], at + j);
                TwoSteps8<true>(b, b.Column[j], b.Column[j + 1], at + j);
            }
        }
    }
    alignas(32) uint32_t hs[16], cs[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(hs), a.H);
    _mm256_store_si256(reinterpret_cast<__m256i*>(hs + 8), b.H);
    _mm256_store_si256(reinterpret_cast<__m256i*>(cs), a.C);
    _mm256_store_si256(reinterpret_cast<__m256i*>(cs + 8), b.C);
    for (int k = 0; k < 16; ++k) {
        Bucket[k] = hs[k] & kElfMask;
        Check[k] = cs[k];
    }
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

#else

// Four names side by side over their common length, each finished alone.
void FourHashes(const std::string_view* Names, uint32_t* Bucket, uint32_t* Check) {
    const unsigned char* p[4];
    uint32_t h[4], c[4];
    size_t common = Names[0].size();
    for (int k = 0; k < 4; ++k) {
        p[k] = reinterpret_cast<const unsigned char*>(Names[k].data());
        h[k] = 0;
        c[k] = kCheckSeed;
        common = std::min(common, Names[k].size());
    }
    size_t i = 0;
    for (; i + 1 < common; i += 2) {
        for (int k = 0; k < 4; ++k) {
            h[k] = ElfStep(ElfStep(h[k], p[k][i]), p[k][i + 1]);
            c[k] = CheckOdd(CheckEven(c[k], p[k][i]), p[k][i + 1]);
        }
    }
    for (int k = 0; k < 4; ++k) {
        uint32_t hk = h[k], ck = c[k];
        for (size_t j = i; j < Names[k].size(); ++j) {
            hk = ElfStep(hk, p[k][j]);
            ck = (j & 1) ? CheckOdd(ck, p[k][j]) : CheckEven(ck, p[k][j]);
        }
        Bucket[k] = hk & kElfMask;
        Check[k] = ck;
    }
}

void EightHashes(const std::string_view* Names, uint32_t* Bucket, uint32_t* Check) {
    FourHashes(Names, Bucket, Check);
    FourHashes(Names + 4, Bucket + 4, Check + 4);
}

#endif

} // namespace

uint32_t BucketHash(std::string_view Name) {
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(Name.data()), Name.size(), b, c);
    return b;
}

uint32_t CheckHash(std::string_view Name) {
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(Name.data()), Name.size(), b, c);
    return c;
}

bool THashListEnumerator::MoveNext() {
    const uint32_t size = fList->ListSize();
    if (fIndex >= size) return false;
    if (fStarted && fLeaf && fLeaf->Next) {
        fLeaf = fLeaf->Next;
        return true;
    }
    uint32_t i = fStarted ? fIndex + 1 : 0;
    fStarted = true;
    for (; i < size; ++i) {
        if (PLeaf head = fList->Bucket(i)) {
            fIndex = i;
            fLeaf = head;
            return true;
        }
    }
    fIndex = size;
    fLeaf = nullptr;
    return false;
}

THashList::THashList(uint16_t AListSize, TMemoryManager* AMemory)
    : fListSize(AListSize ? AListSize : 1), fModMagic(UINT64_MAX / fListSize + 1),
      fMemory(AMemory) {
    if (!fMemory) {
        fMemory = new TDefaultMemoryManager;
        fOwnedMemManager = true;
    }
    // A large bucket array lies in memory of its own (huge pages where the
    // system gives them): its pages are zeroed on first use and few, so
    // filing a table of hundreds of thousands of names misses neither cache
    // nor address translation for long.
    if (fListSize * sizeof(PLeaf) >= (64u << 10)) {
        fBuckets.Allocate(fListSize * sizeof(PLeaf));
        fHashList = reinterpret_cast<PLeaf*>(fBuckets.Data());
    } else {
        fHashList = new PLeaf[fListSize]();
    }
}

THashList::~THashList() {
    Clear();
    if (!fBuckets.Data()) delete[] fHashList;
    if (fOwnedMemManager) delete fMemory;
}

char* THashList::CopyName(const char* Key, size_t Len) {
    char* name = static_cast<char*>(fMemory->Allocate(Len + 1));
    std::memcpy(name, Key, Len); // the block is zero-filled, so the NUL is there
    return name;
}

void THashList::File(PLeaf Leaf, uint32_t Slot, uint32_t Check) {
    PLeaf& head = fHashList[Slot];
    Leaf->Hash = Check;
    Leaf->Previous = nullptr;
    Leaf->Next = head;
    if (head) head->Previous = Leaf;
    head = Leaf;
    ++fCount;
}

PLeaf THashList::Add(const char* Key) {
    return Add(Key, std::strlen(Key));
}

PLeaf THashList::Add(const char* Key, size_t Len) {
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(Key), Len, b, c);
    PLeaf leaf = static_cast<PLeaf>(fMemory->Allocate(sizeof(TLeaf)));
    try {
        leaf->Name = CopyName(Key, Len);
    } catch (...) {
        fMemory->Deallocate(leaf, sizeof(TLeaf));
        throw;
    }
    File(leaf, Slot(b), c);
    return leaf;
}

void THashList::AddBatch(const std::string_view* Names, size_t Count, PLeaf* Leaves) {
    if (Count > kBatch) throw std::invalid_argument("THashList::AddBatch: too many names");
    size_t made = 0;
    try {
        for (; made < Count; ++made) {
            PLeaf leaf = static_cast<PLeaf>(fMemory->Allocate(sizeof(TLeaf)));
            try {
                leaf->Name = CopyName(Names[made].data(), Names[made].size());
            } catch (...) {
                fMemory->Deallocate(leaf, sizeof(TLeaf));
                throw;
            }
            Leaves[made] = leaf;
        }
    } catch (...) {
        for (size_t k = 0; k < made; ++k) {
            fMemory->Deallocate(Leaves[k]->Name, 0);
            fMemory->Deallocate(Leaves[k], sizeof(TLeaf));
        }
        throw;
    }
    FileBatch(Names, Count, Leaves);
}

void THashList::Lend(const void* NodesBegin, const void* NodesEnd, const void* NamesBegin,
                     const void* NamesEnd) {
    fLentNodes[0] = NodesBegin;
    fLentNodes[1] = NodesEnd;
    fLentNames[0] = NamesBegin;
    fLentNames[1] = NamesEnd;
}

void THashList::Hash(const std::string_view* Names, size_t Count, uint32_t* Slot,
                     uint32_t* Check) const {
    size_t i = 0;
#if defined(VESK_HASH_AVX2)
    if (kHaveAvx2)
        for (; i + 16 <= Count; i += 16)
            SixteenHashes(Names + i, Slot + i, Check + i);
#endif
    for (; i + 8 <= Count; i += 8)
        EightHashes(Names + i, Slot + i, Check + i);
    for (; i + 4 <= Count; i += 4)
        FourHashes(Names + i, Slot + i, Check + i);
    for (; i < Count; ++i)
        BothHashes(reinterpret_cast<const unsigned char*>(Names[i].data()), Names[i].size(),
                   Slot[i], Check[i]);
    for (i = 0; i < Count; ++i)
        Slot[i] = this->Slot(Slot[i]);
}

// Call k files the batch of call k - 2 (its bucket slots were asked for at
// call k - 2, its chains' heads at call k - 1), hashes its own batch and asks
// for its slots, and asks for the heads of the batch of call k - 1, whose
// slots have arrived. Each batch is filed in turn, so the table ends as if
// every name had been added one by one.
void THashList::AddLent(const std::string_view* Names, size_t Count, PLeaf* Leaves) {
    if (Count > kBatch) throw std::invalid_argument("THashList::AddLent: too many names");
    TLentBatch& now = fLentBatch[fLentCalls % 2]; // holds the batch of call k - 2
    FileLent(now);
    Hash(Names, Count, now.Slot, now.Check);
    std::copy_n(Leaves, Count, now.Leaves);
    now.Count = Count;
    for (size_t i = 0; i < Count; ++i)
        __builtin_prefetch(&fHashList[now.Slot[i]], 1);
    const TLentBatch& last = fLentBatch[(fLentCalls + 1) % 2];
    for (size_t i = 0; i < last.Count; ++i)
        if (PLeaf head = fHashList[last.Slot[i]]) __builtin_prefetch(head, 1);
    ++fLentCalls;
}

void THashList::FinishLent() {
    FileLent(fLentBatch[fLentCalls % 2]);
    FileLent(fLentBatch[(fLentCalls + 1) % 2]);
    fLentCalls = 0;
}

void THashList::FileLent(TLentBatch& Batch) {
    for (size_t i = 0; i < Batch.Count; ++i)
        File(Batch.Leaves[i], Batch.Slot[i], Batch.Check[i]);
    fLentCount += static_cast<uint32_t>(Batch.Count);
    Batch.Count = 0;
}

void THashList::FileBatch(const std::string_view* Names, size_t Count, PLeaf* Leaves) {
    uint32_t slot[kBatch], check[kBatch];
    Hash(Names, Count, slot, check);
    // Bucket slots first, then the nodes they hold: on a large table both
    // are cache misses, and fetched together they overlap instead of
    // stalling one after the other.
    for (size_t i = 0; i < Count; ++i)
        __builtin_prefetch(&fHashList[slot[i]], 1);
    for (size_t i = 0; i < Count; ++i)
        if (PLeaf head = fHashList[slot[i]]) __builtin_prefetch(head, 1);
    for (size_t i = 0; i < Count; ++i)
        File(Leaves[i], slot[i], check[i]);
}

PLeaf THashList::Add(PLeaf Leaf) {
    const char* name = Leaf->Name ? Leaf->Name : "";
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(name), std::strlen(name), b, c);
    File(Leaf, Slot(b), c);
    return Leaf;
}

PLeaf THashList::GetObject(const char* Key) const {
    return GetObject(std::string_view(Key ? Key : ""));
}

PLeaf THashList::GetObject(std::string_view Key) const {
    uint32_t b, c;
    BothHashes(reinterpret_cast<const unsigned char*>(Key.data()), Key.size(), b, c);
    for (PLeaf p = fHashList[Slot(b)]; p; p = p->Next) {
        if (p->Hash == c && std::strncmp(p->Name, Key.data(), Key.size()) == 0 &&
            p->Name[Key.size()] == '\0')
            return p;
    }
    return nullptr;
}

void THashList::Unlink(PLeaf Leaf) {
    if (Leaf->Previous) {
        Leaf->Previous->Next = Leaf->Next;
    } else {
        // The head: find its bucket from the name.
        PLeaf& head = fHashList[Slot(BucketHash(Leaf->Name))];
        head = Leaf->Next;
    }
    if (Leaf->Next) Leaf->Next->Previous = Leaf->Previous;
    Leaf->Previous = Leaf->Next = nullptr;
}

void THashList::Release(PLeaf Leaf) {
    if (LentNode(Leaf)) {
        --fLentCount;
        if (!LentName(Leaf->Name)) { // renamed since
            --fRenamedLent;
            fMemory->Deallocate(Leaf->Name, 0);
        }
        return;
    }
    if (OnDelete) OnDelete(Leaf);
    if (!LentName(Leaf->Name)) fMemory->Deallocate(Leaf->Name, 0);
    fMemory->Deallocate(Leaf, sizeof(TLeaf));
}

void THashList::Delete(PLeaf Leaf) {
    if (!Leaf) return;
    Unlink(Leaf);
    Release(Leaf);
    --fCount;
}

void THashList::Rename(PLeaf Leaf, const char* NewName) {
    if (!Leaf) return;
    char* name = CopyName(NewName, std::strlen(NewName)); // before unlinking: may raise
    Unlink(Leaf);
    if (!LentName(Leaf->Name))
        fMemory->Deallocate(Leaf->Name, 0);
    else if (LentNode(Leaf))
        ++fRenamedLent;
    Leaf->Name = name;
    --fCount; // File counts it again
    Add(Leaf);
}

void THashList::Clear() {
    // Only lent nodes, none renamed: nothing to release one by one.
    if (fCount != 0 && fCount == fLentCount && fRenamedLent == 0) {
        std::fill_n(fHashList, fListSize, nullptr);
        fCount = 0;
    }
    if (fCount != 0) {
        for (uint32_t i = fListSize; i-- > 0;) {
            PLeaf p = fHashList[i];
            fHashList[i] = nullptr;
            while (p) {
                PLeaf next = p->Next;
                Release(p);
                p = next;
            }
        }
    }
    fCount = fLentCount = fRenamedLent = 0;
    fLentBatch[0].Count = fLentBatch[1].Count = 0;
    fLentCalls = 0;
    fLentNodes[0] = fLentNodes[1] = fLentNames[0] = fLentNames[1] = nullptr;
}

} // namespace vesk
