// The strings of the parameter trees: one shared copy of every name and
// function name, and the parameters' access lists.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "TRF_param.h"
#include "fixed_str.h"

namespace {

constexpr char kEmpty[] = "";
constexpr char kSubscriber[] = "Subscriber";

// The shared strings lie back to back in blocks of kBlockSize bytes, each
// block starting with a pointer to the one before; a string longer than a
// quarter block gets a block of its own, in a second such chain. An open-addressing table (linear
// probing, at most half full) finds them. Nothing is ever freed.
constexpr size_t kBlockSize = 4096;
constexpr size_t kFirstSlots = 512;

struct StringPool {
    std::mutex lock;
    const char **slots = nullptr;
    size_t slot_count = 0;
    size_t used = 0;
    char *block = nullptr; // the newest block
    size_t block_free = 0; // bytes left at its end
    char *big = nullptr;   // the newest block of its own
};

StringPool pool;

[[nodiscard]] size_t hash_of(const char *s, size_t len)
{
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(s[i]);
        h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
}

// The slot holding s, or the empty slot where it would go.
[[nodiscard]] const char **find_slot(const char **slots, size_t count, const char *s, size_t len)
{
    size_t i = hash_of(s, len) & (count - 1);
    while (slots[i] != nullptr && std::strcmp(slots[i], s) != 0)
        i = (i + 1) & (count - 1);
    return &slots[i];
}

// Doubles the table (or makes the first one). false when out of memory.
[[nodiscard]] bool grow_table(StringPool *p)
{
    const size_t count = p->slot_count == 0 ? kFirstSlots : p->slot_count * 2;
    auto *slots = static_cast<const char **>(std::calloc(count, sizeof(const char *)));
    if (slots == nullptr)
        return false;
    for (size_t i = 0; i < p->slot_count; ++i)
        if (const char *s = p->slots[i])
            *find_slot(slots, count, s, std::strlen(s)) = s;
    std::free(p->slots);
    p->slots = slots;
    p->slot_count = count;
    return true;
}

// Room for size bytes in the pool's blocks; null when out of memory.
[[nodiscard]] char *pool_room(StringPool *p, size_t size)
{
    constexpr size_t kHeader = sizeof(char *);
    if (size > (kBlockSize - kHeader) / 4) {
        auto *own = static_cast<char *>(std::malloc(kHeader + size));
        if (own == nullptr)
            return nullptr;
        std::memcpy(own, &p->big, kHeader);
        p->big = own;
        return own + kHeader;
    }
    if (size > p->block_free) {
        auto *b = static_cast<char *>(std::malloc(kBlockSize));
        if (b == nullptr)
            return nullptr;
        std::memcpy(b, &p->block, kHeader);
        p->block = b;
        p->block_free = kBlockSize - kHeader;
    }
    char *at = p->block + (kBlockSize - p->block_free);
    p->block_free -= size;
    return at;
}

} // namespace

const char *trf_intern(const char *s)
{
    if (s == nullptr)
        return nullptr;
    const size_t len = std::strlen(s);
    if (len == 0)
        return kEmpty;
    std::lock_guard<std::mutex> hold(pool.lock);
    if ((pool.used + 1) * 2 > pool.slot_count && !grow_table(&pool))
        return nullptr;
    const char **slot = find_slot(pool.slots, pool.slot_count, s, len);
    if (*slot != nullptr)
        return *slot;
    char *copy = pool_room(&pool, len + 1);
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, s, len + 1);
    *slot = copy;
    ++pool.used;
    return copy;
}

namespace {

// An access list the parameter shares rather than owns.
[[nodiscard]] bool shared_list(const char *list)
{
    return list == kEmpty || list == kSubscriber;
}

} // namespace

TRFParam *trf_new_param(void)
{
    auto *p = static_cast<TRFParam *>(std::calloc(1, sizeof(TRFParam)));
    if (p != nullptr) {
        p->name = kEmpty;
        p->dev_func = kEmpty;
        p->access_list = kEmpty;
    }
    return p;
}

void trf_free_param(TRFParam *p)
{
    if (p == nullptr)
        return;
    if (!shared_list(p->access_list))
        std::free(const_cast<char *>(p->access_list));
    std::free(p);
}

int trf_set_access_list(TRFParam *p, const char *list)
{
    char cut[TRF_ACCESS_LIST_SIZE];
    (void)copy_field(cut, sizeof cut, list);
    const char *next = nullptr;
    if (cut[0] == '\0') {
        next = kEmpty;
    } else if (std::strcmp(cut, kSubscriber) == 0) {
        next = kSubscriber;
    } else {
        const size_t size = std::strlen(cut) + 1;
        auto *own = static_cast<char *>(std::malloc(size));
        if (own == nullptr)
            return -1;
        std::memcpy(own, cut, size);
        next = own;
    }
    if (!shared_list(p->access_list))
        std::free(const_cast<char *>(p->access_list));
    p->access_list = next;
    return 0;
}
