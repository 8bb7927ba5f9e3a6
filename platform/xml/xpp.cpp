#include "platform/xml/xpp.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

struct Event {
    int8_t type;
    bool empty;
    int line;
    int column;
    int depth;
    uint32_t name;       // offset into the arena
    uint32_t attrFirst;  // index into attrs; the attribute count is the next start tag's first
};
static_assert(sizeof(Event) == 24);

struct Attr {
    uint32_t name;
    uint32_t value;
};

}  // namespace

struct XppParser {
    std::vector<Event> events;
    std::vector<Attr> attrs;
    std::vector<char> arena;
    std::vector<bool> emptyStack;
    std::string error;
    const char* text = nullptr;
    size_t current = 0;  // index of the current event + 1 (0: before the first event)
    int depth = 0;
    bool lastWasText = false;
    bool arenaFull = false;
    XML_Parser expat = nullptr;
};

namespace {

constexpr uint32_t kNoName = 0;  // the arena starts with one NUL: offset 0 is the empty text

uint32_t store(XppParser* p, const char* s) {
    size_t n = std::strlen(s) + 1;
    size_t off = p->arena.size();
    if (off + n > UINT32_MAX) {
        p->arenaFull = true;
        return kNoName;
    }
    p->arena.insert(p->arena.end(), s, s + n);
    return static_cast<uint32_t>(off);
}

void pushEvent(XppParser* p, int type, int depth, bool empty, uint32_t name, uint32_t attrFirst) {
    int line = static_cast<int>(XML_GetCurrentLineNumber(p->expat));
    int column = static_cast<int>(XML_GetCurrentColumnNumber(p->expat)) + 1;
    p->events.push_back(
        Event{static_cast<int8_t>(type), empty, line, column, depth, name, attrFirst});
}

// The start tag that expat reports now is an empty-element tag when its bytes end with "/>".
bool startTagIsEmpty(XppParser* p) {
    XML_Index at = XML_GetCurrentByteIndex(p->expat);
    int count = XML_GetCurrentByteCount(p->expat);
    return at >= 0 && count >= 2 && p->text[at + count - 2] == '/';
}

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* p = static_cast<XppParser*>(ud);
    p->lastWasText = false;
    ++p->depth;
    uint32_t first = static_cast<uint32_t>(p->attrs.size());
    size_t count = 0;
    for (; atts[2 * count] != nullptr; ++count) {
        uint32_t n = store(p, atts[2 * count]);
        p->attrs.push_back(Attr{n, store(p, atts[2 * count + 1])});
    }
    bool empty = startTagIsEmpty(p);
    p->emptyStack.push_back(empty);
    pushEvent(p, XPP_START_TAG, p->depth, empty, store(p, name), first);
}

void XMLCALL onEnd(void* ud, const XML_Char* name) {
    auto* p = static_cast<XppParser*>(ud);
    p->lastWasText = false;
    // expat reports the end of an empty element separately; its start tag already says it.
    bool emptyTag = !p->emptyStack.empty() && p->emptyStack.back();
    if (!p->emptyStack.empty())
        p->emptyStack.pop_back();
    if (!emptyTag)
        pushEvent(p, XPP_END_TAG, p->depth, false, store(p, name), uint32_t(p->attrs.size()));
    --p->depth;
}

void XMLCALL onText(void* ud, const XML_Char*, int) {
    auto* p = static_cast<XppParser*>(ud);
    if (p->lastWasText)
        return;
    p->lastWasText = true;
    pushEvent(p, XPP_TEXT, p->depth, false, kNoName, uint32_t(p->attrs.size()));
}

const Event* cur(XppParser* p) {
    if (p == nullptr || p->current == 0 || p->current > p->events.size())
        return nullptr;
    return &p->events[p->current - 1];
}

// Every later event starts its attribute index at the end of the start tag's attributes.
uint32_t attrCountOf(const Event* e) {
    if (e->type != XPP_START_TAG)
        return 0;
    return (e + 1)->attrFirst - e->attrFirst;
}

}  // namespace

XPP_ID xppCreate() {
    return new (std::nothrow) XppParser;
}

void xppDestroy(XPP_ID parser) {
    delete parser;
}

int xppSetStringInput(XPP_ID p, const char* text) {
    if (p == nullptr || text == nullptr)
        return -1;
    size_t length = std::strlen(text);
    p->events.clear();
    p->attrs.clear();
    p->arena.assign(1, '\0');
    p->error.clear();
    p->emptyStack.clear();
    p->current = 0;
    p->depth = 0;
    p->lastWasText = false;
    p->arenaFull = false;
    p->text = text;
    p->events.reserve(length / 16 + 16);
    p->attrs.reserve(length / 32 + 16);
    p->arena.reserve(length + 64);
    p->expat = XML_ParserCreate(nullptr);
    if (p->expat == nullptr)
        return -1;
    XML_SetUserData(p->expat, p);
    XML_SetElementHandler(p->expat, onStart, onEnd);
    XML_SetCharacterDataHandler(p->expat, onText);

    constexpr size_t kChunk = size_t{1} << 30;
    bool ok = true;
    size_t pos = 0;
    do {
        size_t n = std::min(kChunk, length - pos);
        bool final = pos + n == length;
        if (XML_Parse(p->expat, text + pos, static_cast<int>(n), final) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        pos += n;
    } while (pos < length);
    if (p->arenaFull) {
        XML_ParserFree(p->expat);
        p->expat = nullptr;
        return -1;
    }
    p->lastWasText = false;
    if (ok) {
        pushEvent(p, XPP_END_DOCUMENT, 0, false, kNoName, uint32_t(p->attrs.size()));
    } else {
        p->error = XML_ErrorString(XML_GetErrorCode(p->expat));
        pushEvent(p, XPP_ERROR, p->depth, false, kNoName, uint32_t(p->attrs.size()));
    }
    XML_ParserFree(p->expat);
    p->expat = nullptr;
    return 0;
}

int xppNext(XPP_ID p) {
    if (p == nullptr || p->events.empty())
        return XPP_ERROR;
    if (p->current < p->events.size())
        ++p->current;
    return p->events[p->current - 1].type;
}

int xppGetEventType(XPP_ID p) {
    const Event* e = cur(p);
    return e ? e->type : XPP_ERROR;
}

const char* xppGetName(XPP_ID p) {
    const Event* e = cur(p);
    return e ? p->arena.data() + e->name : "";
}

bool xppIsEmptyElementTag(XPP_ID p) {
    const Event* e = cur(p);
    return e && e->empty;
}

int xppGetAttributeCount(XPP_ID p) {
    const Event* e = cur(p);
    return e ? static_cast<int>(attrCountOf(e)) : 0;
}

const char* xppGetAttributeName(XPP_ID p, int index) {
    const Event* e = cur(p);
    if (e == nullptr || index < 0 || static_cast<uint32_t>(index) >= attrCountOf(e))
        return nullptr;
    return p->arena.data() + p->attrs[e->attrFirst + index].name;
}

const char* xppGetAttributeValue(XPP_ID p, int index) {
    const Event* e = cur(p);
    if (e == nullptr || index < 0 || static_cast<uint32_t>(index) >= attrCountOf(e))
        return nullptr;
    return p->arena.data() + p->attrs[e->attrFirst + index].value;
}

int xppGetLineNumber(XPP_ID p) {
    const Event* e = cur(p);
    return e ? e->line : 1;
}

int xppGetColumnNumber(XPP_ID p) {
    const Event* e = cur(p);
    return e ? e->column : 1;
}

int xppGetDepth(XPP_ID p) {
    const Event* e = cur(p);
    return e ? e->depth : 0;
}

const char* xppGetErrorString(XPP_ID p) {
    return p ? p->error.c_str() : "";
}

void xppRewind(XPP_ID p) {
    if (p)
        p->current = 0;
}

int xppSeekPosition(XPP_ID p, int line, int column) {
    if (p == nullptr)
        return -2;
    auto it = std::lower_bound(p->events.begin(), p->events.end(), std::pair{line, column},
                               [](const Event& e, const std::pair<int, int>& pos) {
                                   return e.line < pos.first ||
                                          (e.line == pos.first && e.column < pos.second);
                               });
    if (it == p->events.end() || it->line != line || it->column != column)
        return -2;
    p->current = static_cast<size_t>(it - p->events.begin()) + 1;
    return it->type;
}
