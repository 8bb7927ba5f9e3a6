#include "platform/xml/ezxml.h"

#include <expat.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Per tag, the last child with that tag (to link the same-tag chain). Most elements have a few
// kinds of children, looked for one after the other; past kSmallTags a hash map takes over so a
// parent of many kinds costs no more than one of a few.
class LastByTag {
  public:
    ezxml_t& operator[](const char* tag) {
        if (map_.empty()) {
            for (size_t i = 0; i < count_; ++i) {
                if (strcmp(small_[i].first, tag) == 0)
                    return small_[i].second;
            }
            if (count_ < kSmallTags) {
                small_[count_] = {tag, nullptr};
                return small_[count_++].second;
            }
            for (size_t i = 0; i < count_; ++i)
                map_.emplace(small_[i].first, small_[i].second);
        }
        return map_[tag];
    }

    // Empty again for the next element at this depth (what it has grown stays).
    void clear() {
        count_ = 0;
        if (!map_.empty())
            map_.clear();
    }

  private:
    static constexpr size_t kSmallTags = 8;
    // The tags point at the children's names, which live as long as the tree.
    std::array<std::pair<const char*, ezxml_t>, kSmallTags> small_{};
    size_t count_ = 0;
    std::unordered_map<std::string_view, ezxml_t> map_;
};

// An element being built: its node, the last child linked so far, its text and the same-tag
// chains of its children. The frames of the stack are kept for the next element at their depth.
struct Frame {
    ezxml_t node;
    ezxml_t last_child;
    std::string text;
    LastByTag last_by_tag;
};

// The tree's memory: nodes and texts are carved out of a few large blocks, freed together with
// the tree (a model's tree lives only while its model is built). The first block's header sits
// right before the root, which is the first node carved.
struct alignas(16) Block {
    Block* next;
    size_t size;  // bytes after the header
    size_t used;
};
static_assert(sizeof(Block) % alignof(ezxml) == 0);

constexpr size_t kMinBlock = 4096;
constexpr size_t kMaxBlock = size_t{1} << 20;

class Arena {
  public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { release(first_); }

    // The size of the first block.
    void plan(size_t bytes) { next_size_ = std::clamp(bytes, kMinBlock, kMaxBlock); }

    // n bytes at a multiple of align (8 or 16) from the block's start (itself so aligned).
    void* take(size_t n, size_t align = 8) {
        if (last_)
            last_->used = std::min(last_->size, (last_->used + align - 1) & ~(align - 1));
        n = (n + 7) & ~size_t{7};
        if (!last_ || last_->size - last_->used < n) {
            const size_t size = std::max(next_size_, n);
            auto* b = static_cast<Block*>(malloc(sizeof(Block) + size));
            if (!b)
                return nullptr;
            *b = Block{nullptr, size, 0};
            (last_ ? last_->next : first_) = b;
            last_ = b;
            next_size_ = std::min(next_size_ * 2, kMaxBlock);
        }
        void* p = reinterpret_cast<char*>(last_ + 1) + last_->used;
        last_->used += n;
        return p;
    }

    // Hands the blocks to the tree (its root is the first thing taken).
    void give_up() { first_ = last_ = nullptr; }

    static void release(Block* b) {
        while (b) {
            Block* next = b->next;
            free(b);
            b = next;
        }
    }

  private:
    Block* first_ = nullptr;
    Block* last_ = nullptr;
    size_t next_size_ = kMinBlock;
};

// expat's own memory for one parse comes from an arena as well: it asks for a few dozen blocks
// per document and gives them all back at its end. expat's memory functions take no context, so
// they reach the arena of the parse under way on their thread through a thread-local pointer.
thread_local Arena* t_expat_memory = nullptr;

// Every block handed to expat starts after its size (16 bytes keep malloc's alignment).
constexpr size_t kExpatHead = 16;

void* expat_malloc(size_t n) {
    auto* p = static_cast<char*>(t_expat_memory->take(kExpatHead + n, 16));
    if (!p)
        return nullptr;
    memcpy(p, &n, sizeof n);
    return p + kExpatHead;
}

void* expat_realloc(void* p, size_t n) {
    if (!p)
        return expat_malloc(n);
    size_t old;
    memcpy(&old, static_cast<char*>(p) - kExpatHead, sizeof old);
    if (n <= old)
        return p;
    void* fresh = expat_malloc(n);
    if (fresh)
        memcpy(fresh, p, old);
    return fresh;
}

void expat_free(void*) {}  // the arena goes at the parse's end

const XML_Memory_Handling_Suite kExpatMemory{expat_malloc, expat_realloc, expat_free};

// The arena expat's memory comes from while a parse is under way on this thread.
class ExpatMemoryScope {
  public:
    explicit ExpatMemoryScope(Arena* arena) : outer_(t_expat_memory) { t_expat_memory = arena; }
    ~ExpatMemoryScope() { t_expat_memory = outer_; }
    ExpatMemoryScope(const ExpatMemoryScope&) = delete;
    ExpatMemoryScope& operator=(const ExpatMemoryScope&) = delete;

  private:
    Arena* outer_;
};

struct Builder {
    XML_Parser expat = nullptr;
    ezxml_t root = nullptr;
    std::vector<Frame> stack;
    size_t depth = 0;  // frames of the stack in use
    size_t elements = 0;
    std::string error;
    std::vector<size_t> lengths;  // of the element's name and attribute texts
    Arena arena;
    Arena expat_memory;
};

// The text of an element without character data (most of a model's elements): shared, never
// written nor freed.
char kNoText[] = "";

// The node's block: record, attribute array (count pairs and the terminator), then the texts.
// lengths holds the name's length, then those of the attribute names and values in turn.
ezxml_t new_node(Arena& arena, const char* name, const char** atts, size_t count,
                 const size_t* lengths) {
    size_t texts = 0;
    for (size_t i = 0; i <= count * 2; ++i)
        texts += lengths[i] + 1;
    const size_t head = sizeof(ezxml) + (count * 2 + 1) * sizeof(char*);
    auto* block = static_cast<char*>(arena.take(head + texts));
    if (!block)
        return nullptr;
    auto* x = reinterpret_cast<ezxml_t>(block);
    *x = ezxml{};
    x->attr = reinterpret_cast<char**>(block + sizeof(ezxml));
    char* p = block + head;
    auto put = [&p](const char* s, size_t n) {
        memcpy(p, s, n + 1);
        char* at = p;
        p += n + 1;
        return at;
    };
    x->name = put(name, lengths[0]);
    for (size_t i = 0; i < count * 2; ++i)
        x->attr[i] = put(atts[i], lengths[i + 1]);
    x->attr[count * 2] = nullptr;
    return x;
}

void stop(Builder* b, const std::string& why) {
    if (b->error.empty())
        b->error = why;
    XML_StopParser(b->expat, XML_FALSE);
}

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(ud);
    if (!b->error.empty())
        return;
    if (b->depth >= EZXML_MAX_DEPTH) {
        stop(b, "elements nested too deeply");
        return;
    }
    if (++b->elements > EZXML_MAX_ELEMENTS) {
        stop(b, "too many elements");
        return;
    }
    std::vector<size_t>& lengths = b->lengths;
    lengths.clear();
    lengths.push_back(strlen(name));
    size_t count = 0;
    for (const XML_Char** a = atts; *a; a += 2) {
        lengths.push_back(strlen(a[0]));
        lengths.push_back(strlen(a[1]));
        if (lengths.back() > EZXML_MAX_ATTR_LEN) {
            stop(b, std::string("attribute text too long: ") + a[0]);
            return;
        }
        ++count;
    }
    ezxml_t x = new_node(b->arena, name, atts, count, lengths.data());
    if (!x) {
        stop(b, "out of memory");
        return;
    }
    if (b->depth == 0) {
        b->root = x;
    } else {
        Frame& parent = b->stack[b->depth - 1];
        x->parent = parent.node;
        if (parent.last_child)
            parent.last_child->ordered = x;
        else
            parent.node->child = x;
        parent.last_child = x;
        ezxml_t& same = parent.last_by_tag[x->name];
        if (same)
            same->next = x;
        same = x;
    }
    if (b->depth == b->stack.size())
        b->stack.emplace_back();
    Frame& f = b->stack[b->depth++];
    f.node = x;
    f.last_child = nullptr;
    f.text.clear();
    f.last_by_tag.clear();
}

void XMLCALL on_end(void* ud, const XML_Char*) {
    auto* b = static_cast<Builder*>(ud);
    if (!b->error.empty() || b->depth == 0)
        return;
    Frame& f = b->stack[--b->depth];
    if (f.text.empty()) {
        f.node->txt = kNoText;
        return;
    }
    const size_t n = f.text.size() + 1;
    f.node->txt = static_cast<char*>(b->arena.take(n));
    if (!f.node->txt) {
        stop(b, "out of memory");
        return;
    }
    memcpy(f.node->txt, f.text.c_str(), n);
}

void XMLCALL on_text(void* ud, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(ud);
    if (!b->error.empty() || b->depth == 0)
        return;
    std::string& t = b->stack[b->depth - 1].text;
    if (t.size() + static_cast<size_t>(len) > EZXML_MAX_ATTR_LEN) {
        stop(b, "element text too long");
        return;
    }
    t.append(s, static_cast<size_t>(len));
}

// The blocks of a tree: the first one's header lies right before its root.
Block* blocks_of(ezxml_t root) {
    return reinterpret_cast<Block*>(root) - 1;
}

}  // namespace

ezxml_t ezxml_parse_str(const char* text, size_t length, char* err, size_t err_size) {
    if (err && err_size)
        err[0] = '\0';
    if (!text) {
        if (err && err_size)
            snprintf(err, err_size, "no document");
        return nullptr;
    }
    Builder b;
    // A model's tree takes about its text's size; expat its parser, a copy of the text and its
    // tables of names.
    b.arena.plan(length + length / 2);
    b.expat_memory.plan(2 * length + 32768);
    const ExpatMemoryScope scope(&b.expat_memory);
    b.expat = XML_ParserCreate_MM(nullptr, &kExpatMemory, nullptr);
    if (!b.expat) {
        if (err && err_size)
            snprintf(err, err_size, "out of memory");
        return nullptr;
    }
    // One random salt for the process (expat would ask the kernel for a fresh one per
    // document): the hashes stay unpredictable from outside, without a system call per parse.
    static const unsigned long salt = [] {
        unsigned long s = 0;
        if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s))
            s = 0;  // expat then picks its own for every document
        return s;
    }();
    if (salt != 0)
        XML_SetHashSalt(b.expat, salt);
    XML_SetUserData(b.expat, &b);
    XML_SetElementHandler(b.expat, on_start, on_end);
    XML_SetCharacterDataHandler(b.expat, on_text);
    // expat takes an int length: feed long documents in pieces.
    const size_t kChunk = 1u << 30;
    XML_Status st = XML_STATUS_OK;
    size_t done = 0;
    do {
        size_t n = length - done < kChunk ? length - done : kChunk;
        bool last = done + n == length;
        st = XML_Parse(b.expat, text + done, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
        done += n;
    } while (st == XML_STATUS_OK && done < length);
    if (st == XML_STATUS_OK && length == 0)
        st = XML_Parse(b.expat, "", 0, XML_TRUE);
    // Where it went wrong is asked only then: expat counts the lines from the start on each ask.
    const bool failed = st != XML_STATUS_OK || !b.error.empty() || !b.root;
    const unsigned long line = failed ? XML_GetCurrentLineNumber(b.expat) : 0;
    if (st != XML_STATUS_OK && b.error.empty())
        b.error = XML_ErrorString(XML_GetErrorCode(b.expat));
    XML_ParserFree(b.expat);
    if (!b.error.empty() || !b.root) {
        if (err && err_size)
            snprintf(err, err_size, "line %lu: %s", line,
                     b.error.empty() ? "no root element" : b.error.c_str());
        return nullptr;  // the builder's arena takes the partial tree with it
    }
    b.arena.give_up();
    return b.root;
}

ezxml_t ezxml_child(ezxml_t xml, const char* tag) {
    if (!xml)
        return nullptr;
    for (ezxml_t c = xml->child; c; c = c->ordered) {
        if (!tag || strcmp(c->name, tag) == 0)
            return c;
    }
    return nullptr;
}

ezxml_t ezxml_next(ezxml_t xml) {
    return xml ? xml->next : nullptr;
}

ezxml_t ezxml_ordered(ezxml_t xml) {
    return xml ? xml->ordered : nullptr;
}

const char* ezxml_attr(ezxml_t xml, const char* name) {
    if (!xml || !name)
        return nullptr;
    // The loader asks each element for many attributes it mostly lacks: the first letter rules
    // out most names before a whole comparison.
    for (char** a = xml->attr; a && a[0]; a += 2) {
        if (a[0][0] == name[0] && strcmp(a[0], name) == 0)
            return a[1];
    }
    return nullptr;
}

const char* ezxml_txt(ezxml_t xml) {
    return (xml && xml->txt) ? xml->txt : "";
}

const char* ezxml_name(ezxml_t xml) {
    return xml ? xml->name : nullptr;
}

void ezxml_free(ezxml_t xml) {
    if (xml)
        Arena::release(blocks_of(xml));
}
