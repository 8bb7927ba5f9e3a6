#include "platform/xml/ezxml.h"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstdarg>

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

  private:
    static constexpr size_t kSmallTags = 8;
    // The tags point at the children's names, which live as long as the tree.
    std::array<std::pair<const char*, ezxml_t>, kSmallTags> small_{};
    size_t count_ = 0;
    std::unordered_map<std::string_view, ezxml_t> map_;
};

// An element being built: its node, the last child linked so far, its text and the same-tag
// chains of its children.
struct Frame {
    ezxml_t node;
    ezxml_t last_child;
    std::string text;
    LastByTag last_by_tag;
};

struct Builder {
    xmlParserCtxtPtr ctxt = nullptr;
    bool refused = false;  // a limit was crossed
    ezxml_t root = nullptr;
    std::vector<Frame> stack;
    size_t elements = 0;
    std::string error;
    unsigned long line = 0;
};

// The builder of the document being parsed on this thread (the parser hands its callbacks its
// own context, which the document handlers of libxml2 need as it is).
thread_local Builder* t_builder = nullptr;

// The text of an element without character data (most of a model's elements): shared, never
// written nor freed.
char kNoText[] = "";

char* dup(const char* s) {
    size_t n = strlen(s) + 1;
    auto* p = static_cast<char*>(malloc(n));
    if (p)
        memcpy(p, s, n);
    return p;
}

// A node, its attribute array, its name and its attribute texts are one block (texts are read,
// never replaced or freed one by one); its character data is set at its end, on its own.
void free_node(ezxml_t x) {
    if (!x)
        return;
    if (x->txt != kNoText)
        free(x->txt);
    free(x);
}

// The node's block: record, attribute array (count pairs and the terminator), then the texts.
ezxml_t new_node(const char* name, const char* const* atts, size_t count) {
    size_t texts = strlen(name) + 1;
    for (size_t i = 0; i < count * 2; ++i)
        texts += strlen(atts[i]) + 1;
    const size_t head = sizeof(ezxml) + (count * 2 + 1) * sizeof(char*);
    auto* block = static_cast<char*>(malloc(head + texts));
    if (!block)
        return nullptr;
    auto* x = reinterpret_cast<ezxml_t>(block);
    *x = ezxml{};
    x->attr = reinterpret_cast<char**>(block + sizeof(ezxml));
    char* p = block + head;
    auto put = [&p](const char* s) {
        const size_t n = strlen(s) + 1;
        memcpy(p, s, n);
        char* at = p;
        p += n;
        return at;
    };
    x->name = put(name);
    for (size_t i = 0; i < count * 2; ++i)
        x->attr[i] = put(atts[i]);
    x->attr[count * 2] = nullptr;
    return x;
}

unsigned long current_line(Builder* b) {
    return b->ctxt ? static_cast<unsigned long>(xmlSAX2GetLineNumber(b->ctxt)) : 0;
}

// The first reason wins, with the line it was met on.
void note(Builder* b, const std::string& why) {
    if (!b->error.empty())
        return;
    b->error = why;
    b->line = current_line(b);
}

void stop(Builder* b, const std::string& why) {
    note(b, why);
    b->refused = true;
    if (b->ctxt)
        xmlStopParser(b->ctxt);
}

void on_start(void*, const xmlChar* tag, const xmlChar** attributes) {
    Builder* b = t_builder;
    const char* name = reinterpret_cast<const char*>(tag);
    static const char* const kNone[] = {nullptr};
    const char* const* atts = attributes ? reinterpret_cast<const char* const*>(attributes) : kNone;
    if (!b->error.empty())
        return;
    if (b->stack.size() >= EZXML_MAX_DEPTH) {
        stop(b, "elements nested too deeply");
        return;
    }
    if (++b->elements > EZXML_MAX_ELEMENTS) {
        stop(b, "too many elements");
        return;
    }
    size_t count = 0;
    for (const char* const* a = atts; *a; a += 2) {
        if (strlen(a[1]) > EZXML_MAX_ATTR_LEN) {
            stop(b, std::string("attribute text too long: ") + a[0]);
            return;
        }
        ++count;
    }
    ezxml_t x = new_node(name, atts, count);
    if (!x) {
        stop(b, "out of memory");
        return;
    }
    if (b->stack.empty()) {
        b->root = x;
    } else {
        Frame& parent = b->stack.back();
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
    b->stack.push_back(Frame{x, nullptr, {}, {}});
}

void on_end(void*, const xmlChar*) {
    Builder* b = t_builder;
    if (!b->error.empty() || b->stack.empty())
        return;
    Frame& f = b->stack.back();
    f.node->txt = f.text.empty() ? kNoText : dup(f.text.c_str());
    if (!f.node->txt)
        stop(b, "out of memory");
    b->stack.pop_back();
}

void on_text(void*, const xmlChar* text, int len) {
    Builder* b = t_builder;
    const char* s = reinterpret_cast<const char*>(text);
    if (!b->error.empty() || b->stack.empty())
        return;
    std::string& t = b->stack.back().text;
    if (t.size() + static_cast<size_t>(len) > EZXML_MAX_ATTR_LEN) {
        stop(b, "element text too long");
        return;
    }
    t.append(s, static_cast<size_t>(len));
}

// Frees a tree that may still be under construction (texts not yet set are null).
void free_tree(ezxml_t x) {
    // Iterative walk: a deep or wide tree must not exhaust the stack.
    while (x) {
        if (x->child) {
            ezxml_t c = x->child;
            x->child = nullptr;
            x = c;
            continue;
        }
        ezxml_t up = x->ordered ? x->ordered : x->parent;
        free_node(x);
        x = up;
    }
}

// The parser's messages: the first error is the reason (without its line feed); warnings are
// not reasons.
void on_error(void* ctx, const char* fmt, ...) {
    Builder* b = t_builder;
    if (!b || !b->error.empty())
        return;
    if (!b->ctxt)
        b->ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string why = text;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
        why.pop_back();
    note(b, why.empty() ? "malformed document" : why);
}

void on_warning(void*, const char*, ...) {}

// Entities: those the document declares itself are expanded; nothing is ever read from outside
// (an external entity or subset names a file or an address the document's author chose).
xmlEntityPtr internal_entity(void* ctx, const xmlChar* name) {
    xmlEntityPtr e = xmlSAX2GetEntity(ctx, name);
    return (e && e->etype == XML_INTERNAL_GENERAL_ENTITY) ||
                   (e && e->etype == XML_INTERNAL_PREDEFINED_ENTITY)
               ? e
               : nullptr;
}

xmlEntityPtr internal_parameter_entity(void* ctx, const xmlChar* name) {
    xmlEntityPtr e = xmlSAX2GetParameterEntity(ctx, name);
    return e && e->etype == XML_INTERNAL_PARAMETER_ENTITY ? e : nullptr;
}

xmlParserInputPtr no_outside_input(void*, const xmlChar*, const xmlChar*) {
    return nullptr;
}

void on_document(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    // Declared entities are replaced by their text, as the reader expects of a document.
    ctxt->replaceEntities = 1;
    if (t_builder)
        t_builder->ctxt = ctxt;
    xmlSAX2StartDocument(ctx);
}

xmlSAXHandler make_handler() {
    xmlSAXHandler h;
    memset(&h, 0, sizeof h);
    // The first version of the interface: whole element names and the attributes as written,
    // in their order (declarations of name spaces among them), as a plain XML reader sees them.
    xmlSAXVersion(&h, 1);
    h.startDocument = on_document;
    h.startElement = on_start;
    h.endElement = on_end;
    h.characters = on_text;
    h.ignorableWhitespace = on_text;
    h.cdataBlock = on_text;
    h.comment = nullptr;
    h.processingInstruction = nullptr;
    h.reference = nullptr;
    h.getEntity = internal_entity;
    h.getParameterEntity = internal_parameter_entity;
    h.resolveEntity = no_outside_input;
    h.externalSubset = nullptr;
    h.warning = on_warning;
    h.error = on_error;
    h.fatalError = on_error;
    return h;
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
    if (length > static_cast<size_t>(INT_MAX)) {
        if (err && err_size)
            snprintf(err, err_size, "document too large");
        return nullptr;
    }
    static const xmlSAXHandler kHandler = make_handler();
    xmlSAXHandler handler = kHandler;
    Builder b;
    Builder* outer = t_builder;
    t_builder = &b;
    const int status =
        length == 0 ? -1 : xmlSAXUserParseMemory(&handler, nullptr, text, static_cast<int>(length));
    t_builder = outer;
    // A message the parser gave without refusing the document (it went on) is no reason.
    const bool failed = status != 0 || b.refused || !b.root;
    if (status != 0 && b.error.empty()) {
        b.error = length == 0 ? "Document is empty" : "malformed document";
        b.line = 1;
    }
    if (failed) {
        if (err && err_size)
            snprintf(err, err_size, "line %lu: %s", b.error.empty() ? 1 : b.line,
                     b.error.empty() ? "no root element" : b.error.c_str());
        free_tree(b.root);
        return nullptr;
    }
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
    for (char** a = xml->attr; a && a[0]; a += 2) {
        if (strcmp(a[0], name) == 0)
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
    free_tree(xml);
}
