// Arena allocation for tree-sitter during one parse.
//
// A parse allocates about 30 bytes per byte of source in millions of small blocks (subtrees,
// stack nodes, child arrays), and releasing the tree visits every one of them again. Inside an
// arena scope tree-sitter's allocations come from large thread-local chunks instead, a freed
// small block only goes on a list for reuse within the parse, and the tree is dropped wholesale
// when the scope ends (the parser is deleted as usual, inside the scope, so that the grammar's
// scanner frees the state it keeps on the C heap).
//
// tree-sitter has one process-wide set of allocation hooks; the hooks installed here hand every
// allocation made outside an arena scope (on any thread) to the C library unchanged, so other
// users of tree-sitter in the process are unaffected.
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "corvantis/code_gen/pyast_internal.hpp"

namespace corvantis::code_gen::pyast::detail {
namespace {

constexpr size_t kAlign = 16;
constexpr size_t kFirstChunk = size_t{1} << 20;    // 1 MiB
constexpr size_t kKeptBytes = size_t{32} << 20;    // chunks kept for the next parse on this thread
// Freed blocks up to this size are kept, one list per size, for the next allocation of that
// size: the parse keeps rebuilding short arrays, and reusing their blocks keeps its memory warm.
constexpr size_t kListedMax = 1024;
constexpr size_t kLists = kListedMax / kAlign + 1;

struct Header {
  size_t size;  // usable bytes of the block
  size_t pad;
};
static_assert(sizeof(Header) == kAlign);

struct Chunk {
  char* base;
  size_t cap;
};

// The arena of one thread. It is plain data, so that the thread-local instance needs no guard
// or constructor call on access; the chunks are released by a separate thread-local owner that
// is first touched when the arena takes its first chunk.
struct Arena {
  Chunk* chunks;    // chunk table (heap), `count` in use, room for `room`
  size_t count;
  size_t room;
  size_t current;   // index of the chunk being filled
  size_t used;      // bytes used in chunks[current]
  int depth;        // open scopes on this thread
  void** lists;     // freed blocks by size (heap, kLists heads), linked through their first word

  bool owns(const void* p) const {
    const char* q = static_cast<const char*>(p);
    for (size_t i = 0; i <= current && i < count; ++i)
      if (q >= chunks[i].base && q < chunks[i].base + chunks[i].cap) return true;
    return false;
  }

  void* allocate(size_t n) {
    n = (n + kAlign - 1) & ~(kAlign - 1);
    if (n <= kListedMax && lists) {
      if (void* p = lists[n / kAlign]) {
        lists[n / kAlign] = *static_cast<void**>(p);
        return p;
      }
    }
    const size_t need = n + sizeof(Header);
    if (current >= count || used + need > chunks[current].cap) {
      if (!next_chunk(need)) return nullptr;
    }
    auto* h = reinterpret_cast<Header*>(chunks[current].base + used);
    h->size = n;
    used += need;
    return h + 1;
  }

  // Takes back a block of this arena.
  void give_back(void* p) {
    const size_t n = (static_cast<Header*>(p) - 1)->size;
    if (n > kListedMax || n < sizeof(void*) || !lists) return;
    *static_cast<void**>(p) = lists[n / kAlign];
    lists[n / kAlign] = p;
  }

  // Forgets every freed block (their memory is about to be reused or released).
  void clear_lists() {
    if (lists) std::memset(lists, 0, kLists * sizeof(void*));
  }

  // Moves to the first later chunk with room for `need` bytes, adding one if there is none.
  bool next_chunk(size_t need);

  // Gives back every chunk past the ones worth keeping.
  void trim() {
    size_t kept = 0, i = 0;
    for (; i < count && kept + chunks[i].cap <= kKeptBytes; ++i) kept += chunks[i].cap;
    if (i == 0 && count > 0) i = 1;  // always keep the first chunk
    for (size_t j = i; j < count; ++j) std::free(chunks[j].base);
    count = std::min(i, count);
  }

  void release() {
    for (size_t i = 0; i < count; ++i) std::free(chunks[i].base);
    std::free(chunks);
    std::free(lists);
    lists = nullptr;
    chunks = nullptr;
    count = room = current = used = 0;
  }
};

// tree-sitter allocates millions of times per megabyte of source; the initial-exec model turns
// each access into a plain offset from the thread pointer. The object is a few dozen bytes,
// which fits the static TLS reserve even when this library is loaded with dlopen.
thread_local Arena t_arena __attribute__((tls_model("initial-exec"))) = {};

struct ArenaOwner {
  ~ArenaOwner() { t_arena.release(); }
};
thread_local ArenaOwner t_owner;

bool Arena::next_chunk(size_t need) {
  if (current < count) ++current;
  while (current < count && need > chunks[current].cap) ++current;
  used = 0;
  if (current < count) return true;
  (void)&t_owner;  // the thread's chunks are freed when it ends
  if (!lists) lists = static_cast<void**>(std::calloc(kLists, sizeof(void*)));  // optional: null only loses reuse
  if (count == room) {
    const size_t r = room ? room * 2 : 8;
    auto* grown = static_cast<Chunk*>(std::realloc(chunks, r * sizeof(Chunk)));
    if (!grown) return false;
    chunks = grown;
    room = r;
  }
  size_t cap = count == 0 ? kFirstChunk : chunks[count - 1].cap * 2;
  while (cap < need) cap *= 2;
  char* base = static_cast<char*>(std::malloc(cap));
  if (!base) return false;
  chunks[count++] = {base, cap};
  current = count - 1;
  return true;
}

void* ts_arena_malloc(size_t n) {
  if (t_arena.depth == 0) return std::malloc(n);
  return t_arena.allocate(n);
}

void* ts_arena_calloc(size_t count, size_t size) {
  if (t_arena.depth == 0) return std::calloc(count, size);
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = t_arena.allocate(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void* ts_arena_realloc(void* p, size_t n) {
  if (t_arena.depth == 0 || (p && !t_arena.owns(p))) return std::realloc(p, n);
  if (!p) return t_arena.allocate(n);
  const size_t old = (static_cast<Header*>(p) - 1)->size;
  if (n <= old) return p;
  void* q = t_arena.allocate(n);
  if (q) {
    std::memcpy(q, p, old);
    t_arena.give_back(p);
  }
  return q;
}

void ts_arena_free(void* p) {
  if (!p) return;
  if (t_arena.depth > 0 && t_arena.owns(p)) {
    t_arena.give_back(p);
    return;
  }
  std::free(p);
}

}  // namespace

TreeArena::TreeArena(size_t source_bytes) {
  if (source_bytes > kArenaMaxSource) return;
  static std::once_flag installed;
  std::call_once(installed, [] { ts_set_allocator(ts_arena_malloc, ts_arena_calloc, ts_arena_realloc, ts_arena_free); });
  Arena& a = t_arena;
  mark_chunk_ = a.current;
  mark_used_ = a.used;
  ++a.depth;
  active_ = true;
}

TreeArena::~TreeArena() {
  if (!active_) return;
  Arena& a = t_arena;
  --a.depth;
  a.clear_lists();
  a.current = mark_chunk_;
  a.used = mark_used_;
  if (a.depth == 0) {
    a.current = 0;
    a.used = 0;
    a.trim();
  }
}

}  // namespace corvantis::code_gen::pyast::detail
